// raw_preview on RAW-like files built byte by byte: the TIFF walk (DNG-like, RW2-like, loops, bad
// offsets), the RAF header, the marker scan with its length threshold, the order of tries and the
// orientation rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>

#include "image/fixtures.h"
#include "rawprev/rawprev.h"

using namespace fixtures;

namespace {

std::string jpeg_of(std::uint32_t width, std::uint32_t height) { return encode_jpeg(pattern_image(width, height)); }

// The JPEG grown to exactly `total` bytes (at least 4 more than now) by comment segments after its
// start marker; one segment is at most 65537 bytes with its marker and length.
std::string padded(const std::string& jpeg, std::size_t total) {
    std::string pad;
    for (std::size_t missing = total - jpeg.size(); missing > 0;) {
        std::size_t segment = std::min<std::size_t>(missing, 65537);
        if (missing - segment != 0 && missing - segment < 4) segment -= 4;
        pad += "\xFF\xFE";
        pad += static_cast<char>((segment - 2) >> 8);
        pad += static_cast<char>((segment - 2) & 255);
        pad += std::string(segment - 4, 'p');
        missing -= segment;
    }
    return jpeg.substr(0, 2) + pad + jpeg.substr(2);
}

// A DNG-like file: IFD0 holds `small` through tags 513/514 (and an orientation when not 0), its one
// sub-IFD holds `large` as a single strip with compression 7.
std::string dng_like(const std::string& small, const std::string& large, std::uint32_t orientation = 0) {
    std::vector<Entry> ifd0 = {{254, 4, 1, 1}};
    if (orientation) ifd0.push_back({0x0112, 3, 1, orientation});
    std::uint32_t ifd0_size = static_cast<std::uint32_t>(2 + 12 * (ifd0.size() + 3) + 4);
    std::uint32_t sub_at = 8 + ifd0_size, sub_size = 2 + 12 * 4 + 4;
    std::uint32_t small_at = sub_at + sub_size, large_at = small_at + static_cast<std::uint32_t>(small.size());
    ifd0.push_back({330, 4, 1, sub_at});
    ifd0.push_back({513, 4, 1, small_at});
    ifd0.push_back({514, 4, 1, static_cast<std::uint32_t>(small.size())});
    ByteWriter w;
    w.text("II").u16(42).u32(8);
    write_ifd(w, ifd0, 0);
    write_ifd(w, {{254, 4, 1, 0}, {259, 3, 1, 7}, {273, 4, 1, large_at}, {279, 4, 1, static_cast<std::uint32_t>(large.size())}}, 0);
    return w.text(small).text(large).bytes();
}

Result<Image> preview_of(const std::string& bytes) { return raw_preview_from(MemorySource(as_bytes(bytes))); }

FitSize size_of(const Result<Image>& image) { return image ? FitSize{image->width, image->height} : FitSize{}; }

std::uint8_t red_at(const Image& image, std::uint32_t x, std::uint32_t y) {
    return image.pixels[(std::size_t{y} * image.width + x) * image.pixel_bytes()];
}

}  // namespace

TEST(RawPreview, DngLikeTakesTheLargerOfBothCandidates) {
    Result<Image> image = preview_of(dng_like(jpeg_of(160, 120), jpeg_of(640, 480)));
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(size_of(image), FitSize(640, 480));

    TempDir dir;
    write_file(dir / "shot.dng", dng_like(jpeg_of(160, 120), jpeg_of(640, 480)));
    EXPECT_EQ(size_of(raw_preview(dir / "shot.dng")), FitSize(640, 480));
    // With a fit the larger stream still wins, and comes back fitted.
    EXPECT_EQ(size_of(raw_preview(dir / "shot.dng", {512})), FitSize(512, 384));
    EXPECT_EQ(size_of(raw_preview(dir / "shot.dng", {100})), FitSize(100, 75));
}

TEST(RawPreview, ALargerStreamThatFailsGivesWayToTheNextOne) {
    std::string broken = jpeg_of(640, 480);
    broken.resize(broken.size() / 3);  // still begins with FF D8, cannot decode
    EXPECT_EQ(size_of(preview_of(dng_like(jpeg_of(160, 120), broken))), FitSize(160, 120));

    // Only a damaged stream: the decoder's text, not the "nothing found" text.
    std::string bad = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(40, '\x11');
    Result<Image> failed = preview_of(dng_like(bad, bad));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Format error decoding JPEG")) << failed.error();
}

TEST(RawPreview, OrientationFromTheRawFileThenFromTheStream) {
    std::string plain = jpeg_of(200, 100);
    // RAW says 8, the JPEG says nothing: rotated by 270°, the right edge (red) becomes the top row.
    Result<Image> turned = preview_of(dng_like(jpeg_of(16, 16), plain, 8));
    ASSERT_TRUE(turned) << turned.error();
    EXPECT_EQ(size_of(turned), FitSize(100, 200));
    EXPECT_GT(red_at(*turned, 50, 0), 200);
    EXPECT_LT(red_at(*turned, 50, 199), 50);
    // RAW says 1 (and so does a missing tag), the JPEG says 6: rotated by 90°.
    for (std::uint32_t raw : {0u, 1u}) {
        Result<Image> image = preview_of(dng_like(jpeg_of(16, 16), with_exif(plain, 6), raw));
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(size_of(image), FitSize(100, 200));
        EXPECT_LT(red_at(*image, 50, 0), 50);
        EXPECT_GT(red_at(*image, 50, 199), 200);
    }
    // The RAW's own value wins over the stream's.
    EXPECT_EQ(size_of(preview_of(dng_like(jpeg_of(16, 16), with_exif(plain, 6), 3))), FitSize(200, 100));
}

TEST(RawPreview, Rw2LikeHeadAndTag46) {
    std::string jpeg = jpeg_of(120, 80);
    std::uint32_t at = 8 + 2 + 2 * 12 + 4;  // right after the IFD of two entries
    ByteWriter w;
    w.text("IIU").u8(0).u32(8);  // bytes 2 and 3 differ from TIFF
    write_ifd(w, {{46, 7, static_cast<std::uint32_t>(jpeg.size()), at}, {0x0112, 3, 1, 6}}, 0);
    Result<Image> image = preview_of(w.text(jpeg).bytes());
    ASSERT_TRUE(image) << image.error();
    // Not a standard TIFF head: its orientation field is not read as EXIF.
    EXPECT_EQ(size_of(image), FitSize(120, 80));
}

TEST(RawPreview, RafHeaderNamesTheOneCandidate) {
    std::string jpeg = jpeg_of(90, 60);
    ByteWriter w(ByteOrder::Big);
    w.text("FUJIFILMCCD-RAW 0201FF383501").pad_to(84).u32(100).u32(static_cast<std::uint32_t>(jpeg.size()));
    w.pad_to(100).text(jpeg).text(std::string(64, '\0'));
    Result<Image> image = preview_of(w.bytes());
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(size_of(image), FitSize(90, 60));

    // A RAF head whose candidate runs past the end: nothing found (the stream is too short for the scan).
    ByteWriter past(ByteOrder::Big);
    past.text("FUJIFILMCCD-RAW ").pad_to(84).u32(100).u32(1000000).pad_to(100).text(jpeg);
    Result<Image> none = preview_of(past.bytes());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), NO_EMBEDDED_PREVIEW_TEXT);
}

TEST(RawPreview, MarkerScanKeepsOnlyStreamsLongerThan65536Bytes) {
    std::string junk = "CR3-like box data without any known head " + std::string(300, '\x5a');
    std::string base = jpeg_of(64, 48);
    struct Case { std::size_t length; bool kept; };
    for (Case c : {Case{65536, false}, Case{65537, true}}) {
        std::string stream = padded(base, c.length);
        ASSERT_EQ(stream.size(), c.length);
        // The small thumbnail before it is stepped over; a stray FF D8 FF does not stop the scan.
        Result<Image> image = preview_of(junk + base + "\xFF\xD8\xFF\x01" + junk + stream + junk);
        EXPECT_EQ(bool(image), c.kept) << c.length;
        if (!image) {
            EXPECT_EQ(image.error(), NO_EMBEDDED_PREVIEW_TEXT);
        } else {
            EXPECT_EQ(size_of(image), FitSize(64, 48));
        }
    }
}

TEST(RawPreview, CraftedMarkerChainsEndWithNothingFound) {
    // Every even position starts a walk whose segment lengths jump through the rest of the file.
    std::string repeated;
    while (repeated.size() < (2u << 20)) repeated += "\xFF\xD8";
    Result<Image> image = preview_of(repeated);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(), NO_EMBEDDED_PREVIEW_TEXT);
    // A real stream after such a stretch is still found.
    std::string stream = padded(jpeg_of(32, 32), 70000);
    EXPECT_EQ(size_of(preview_of(repeated.substr(0, 200000) + "x" + stream)), FitSize(32, 32));
}

TEST(RawPreview, EqualLengthsAreTriedInTheOrderFound) {
    std::string first = jpeg_of(64, 40), second = jpeg_of(40, 64);
    std::size_t length = std::max(first.size(), second.size()) + 70000;
    std::string junk(100, '\x33');
    EXPECT_EQ(size_of(preview_of(junk + padded(first, length) + padded(second, length))), FitSize(64, 40));
    EXPECT_EQ(size_of(preview_of(junk + padded(second, length) + padded(first, length))), FitSize(40, 64));
}

TEST(RawPreview, LoopsAndBadOffsetsEndWithAnErrorText) {
    std::string jpeg = jpeg_of(50, 50);
    auto tiff = [](const std::function<void(ByteWriter&)>& body) {
        ByteWriter w;
        w.text("II").u16(42).u32(8);
        body(w);
        return w.bytes();
    };
    // IFD0 → IFD1 → IFD0: each read once; IFD1's JPEG is found.
    std::uint32_t ifd_size = 2 + 12 * 2 + 4, ifd1 = 8 + ifd_size, data = ifd1 + ifd_size;
    std::string loop = tiff([&](ByteWriter& w) {
        write_ifd(w, {{254, 4, 1, 0}, {254, 4, 1, 0}}, ifd1);
        write_ifd(w, {{513, 4, 1, data}, {514, 4, 1, static_cast<std::uint32_t>(jpeg.size())}}, 8);
        w.text(jpeg);
    });
    EXPECT_EQ(size_of(preview_of(loop)), FitSize(50, 50));

    struct Case { std::string name, bytes; };
    const Case cases[] = {
        {"candidate past the end", tiff([&](ByteWriter& w) {
             write_ifd(w, {{513, 4, 1, 8 + 34}, {514, 4, 1, static_cast<std::uint32_t>(jpeg.size()) + 1}}, 0);
             w.text(jpeg);
         })},
        {"offset at the very end", tiff([&](ByteWriter& w) {
             write_ifd(w, {{513, 4, 1, 0xFFFFFFF0}, {514, 4, 1, 0x20}}, 0);
         })},
        {"huge entry count", tiff([](ByteWriter& w) { w.u16(0xFFFF).pad_to(200); })},
        {"first IFD beyond the file", ByteWriter().text("MM").u16(42).u32(0xFFFFFFFF).bytes()},
        {"sub-IFD array beyond the file", tiff([](ByteWriter& w) { write_ifd(w, {{330, 4, 0xFFFFFFFF, 0x7FFFFFFF}}, 0); })},
        {"sub-IFD pointing at itself", tiff([](ByteWriter& w) { write_ifd(w, {{330, 4, 1, 8}, {330, 4, 3, 8}}, 8); })},
        {"strip without compression 6 or 7", tiff([&](ByteWriter& w) {
             write_ifd(w, {{259, 3, 1, 1}, {273, 4, 1, 8 + 42}, {279, 4, 1, static_cast<std::uint32_t>(jpeg.size())}}, 0);
             w.text(jpeg);
         })},
        {"head only", "II"},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        Result<Image> image = preview_of(c.bytes);
        ASSERT_FALSE(image) << c.name;
        EXPECT_EQ(image.error(), NO_EMBEDDED_PREVIEW_TEXT) << c.name;
    }
}

TEST(RawPreview, SizeLimitsOnRealFiles) {
    TempDir dir;
    std::string jpeg = jpeg_of(50, 50);
    // A 64 MiB + 1 candidate inside a (sparse) file large enough to hold it is still ignored.
    std::uint32_t big = 67108865;
    ByteWriter w;
    w.text("II").u16(42).u32(8);
    write_ifd(w, {{513, 4, 1, 64}, {514, 4, 1, big}}, 0);
    w.pad_to(64).text(padded(jpeg, 70000));
    write_file(dir / "big.nef", w.bytes());
    std::filesystem::resize_file(dir / "big.nef", std::uint64_t{big} + 1000);
    Result<Image> over = raw_preview(dir / "big.nef");
    ASSERT_TRUE(over) << over.error();  // found by the marker scan, not as a candidate

    // No known head and more than 256 MiB: no marker scan.
    write_file(dir / "huge.cr3", "junk" + padded(jpeg, 70000));
    std::filesystem::resize_file(dir / "huge.cr3", std::uint64_t{268435456} + 1);
    Result<Image> huge = raw_preview(dir / "huge.cr3");
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), NO_EMBEDDED_PREVIEW_TEXT);

    Result<Image> missing = raw_preview(dir / "missing.arw");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::strerror(ENOENT));
}

TEST(RawPreview, MutatedFilesNeverCrash) {
    std::string good = dng_like(jpeg_of(40, 30), jpeg_of(80, 60), 6);
    std::mt19937 random(1234);
    for (int round = 0; round < 300; ++round) {
        std::string bytes = good;
        int flips = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < flips; ++i) {
            std::size_t at = random() % std::min<std::size_t>(bytes.size(), 200 + random() % bytes.size());
            bytes[at] = static_cast<char>(random());
        }
        if (random() % 4 == 0) bytes.resize(random() % bytes.size());
        Result<Image> image = preview_of(bytes);
        if (!image) {
            EXPECT_FALSE(image.error().empty());
        }
        std::uint32_t orientation = exif_orientation(MemorySource(as_bytes(bytes)));
        (void)orientation;
    }
}
