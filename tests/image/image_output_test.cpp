// The fit, the area average, orientation and the form of the JPEG that save_jpeg writes.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "image/fixtures.h"

using namespace fixtures;

namespace {

// One marker segment of a JPEG header, as header_segments splits it.
struct Segment {
    std::uint8_t marker;
    std::string data;  // without marker and length
};

// The segments before the image data of a JPEG.
std::vector<Segment> header_segments(const std::string& jpeg) {
    std::vector<Segment> segments;
    // Starts at 2 to step over the SOI marker.
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && static_cast<std::uint8_t>(jpeg[at]) == 0xFF) {
        auto marker = static_cast<std::uint8_t>(jpeg[at + 1]);
        // The big-endian length counts its own two bytes, hence length - 2 of data. For example, a
        // JFIF APP0 of length 16 yields the 14 data bytes the output test expects.
        std::size_t length = static_cast<std::uint8_t>(jpeg[at + 2]) << 8 | static_cast<std::uint8_t>(jpeg[at + 3]);
        segments.push_back({marker, jpeg.substr(at + 4, length - 2)});
        // SOS is kept but ends the walk: entropy-coded data follows it, not further segments.
        if (marker == 0xDA) break;
        // Steps over the 2 marker bytes plus the length, which already includes the 2 length
        // bytes.
        at += 2 + length;
    }
    return segments;
}

// On a failed decode it records a non-fatal failure and returns an empty FitSize, so the caller's
// size comparison fails too.
FitSize decoded_size(const std::filesystem::path& path) {
    Result<Image> image = open_image(path);
    EXPECT_TRUE(image) << image.error();
    return image ? FitSize{image->width, image->height} : FitSize{};
}

}  // namespace

// The longer side becomes max and the other is scaled in proportion, rounding halves away from
// zero. For example, 513 × 300 gives 300 × 512 / 513 = 299.4, so 299; 6000 × 4000 at 2560 gives
// 1706.67, so 1707.
TEST(Fit, SizesNeverEnlargeAndRoundHalvesAway) {
    struct Case { std::uint32_t w, h, max; FitSize want; };
    const Case cases[] = {
        {4000, 3000, 512, {512, 384}},
        {3000, 4000, 512, {384, 512}},
        {3000, 1, 512, {512, 1}},    // 0.17 is raised to 1
        {512, 300, 512, {512, 300}}, // exactly max_side stays
        {512, 512, 512, {512, 512}},
        {513, 300, 512, {512, 299}},
        {1024, 5, 512, {512, 3}},    // 2.5 rounds away from zero
        {1024, 3, 512, {512, 2}},    // 1.5 likewise
        {100, 80, 512, {100, 80}},   // never enlarged
        {6000, 4000, 2560, {2560, 1707}},
        {0, 3000, 512, {0, 3000}},   // empty: nothing to fit
    };
    for (const Case& c : cases) EXPECT_EQ(fit_size(c.w, c.h, c.max), c.want) << c.w << "x" << c.h;
}

// The size a HEIF photo is written at is the one ffmpeg's frame filter gives a picture of that size,
// in every case: ffmpeg itself scales each one, whose rows it writes out raw.
TEST(Fit, WidthFitIsFfmpegsFrameFilter) {
    // Only the width is capped, and the height is scaled then made even. For example, 1000 × 750
    // gives 750 × 512 / 1000 = 384, already even.
    TempDir dir;
    struct Case { std::uint32_t w, h, max; FitSize want; };
    const Case cases[] = {
        {4032, 3024, 512, {512, 384}},
        {3024, 4032, 512, {512, 682}},    // 682.7 goes to the even 682
        {1000, 750, 512, {512, 384}},
        {1026, 3, 512, {512, 2}},         // 1.497 goes to 2, not 1
        {3000, 1, 512, {512, 1}},         // 0.17 rounds to no row: ffmpeg keeps one
        {2600, 120, 2560, {2560, 118}},
        {4000, 6000, 2560, {2560, 3840}}, // only the width is held
        {400, 600, 512, {400, 600}},      // no wider and even: its own size
        {37, 23, 512, {37, 24}},          // no wider, an odd height: one row more
        {301, 197, 512, {301, 198}},
        {197, 301, 2560, {197, 302}},
        {512, 301, 512, {512, 302}},
        {1, 1, 512, {1, 2}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(width_fit_size(c.w, c.h, c.max), c.want) << c.w << "x" << c.h;
        const std::filesystem::path raw = dir / "frame.rgb";
        // The filter caps the width at max and lets -2 pick an even height that keeps the aspect.
        // Raw rgb24 is 3 bytes per pixel, so the file size reveals the size ffmpeg chose.
        ASSERT_TRUE(run({"ffmpeg", "-nostdin", "-y", "-loglevel", "quiet", "-f", "lavfi", "-i",
                         "color=size=" + std::to_string(c.w) + "x" + std::to_string(c.h) + ",format=rgb24", "-frames:v", "1",
                         "-vf", "scale='min(" + std::to_string(c.max) + ",iw)':-2", "-f", "rawvideo", "-pix_fmt", "rgb24",
                         raw.string()}));
        EXPECT_EQ(std::filesystem::file_size(raw), std::uint64_t{3} * c.want.width * c.want.height) << c.w << "x" << c.h;
    }
}

TEST(Fit, SaveJpegWritesTheFittedSize) {
    TempDir dir;
    struct Case { std::uint32_t w, h; FitSize want; };
    const Case cases[] = {{4000, 3000, {512, 384}}, {3000, 1, {512, 1}}, {512, 40, {512, 40}}, {513, 40, {512, 40}}};
    for (const Case& c : cases) {
        std::filesystem::path path = dir / ("t" + std::to_string(c.w) + "x" + std::to_string(c.h) + ".jpg");
        // The arguments are the image, the path, the longest side of 512 and quality 78.
        ASSERT_TRUE(save_jpeg(pattern_image(c.w, c.h), path, 512, 78));
        EXPECT_EQ(decoded_size(path), c.want) << c.w << "x" << c.h;
    }
}

TEST(Fit, AreaAverageUsesEverySourcePixelOnce) {
    // 6 × 2 grey down to 3 × 1: each target pixel is the mean of a 2 × 2 block.
    Image image = make_image(6, 2, PixelLayout::Grey8);
    const std::uint8_t values[] = {0, 10, 100, 200, 255, 255, 20, 30, 50, 50, 255, 253};
    std::copy(std::begin(values), std::end(values), image.pixels.get());
    Image small = shrink_image(image, {3, 1});
    EXPECT_EQ(small.pixels[0], 15);   // (0 + 10 + 20 + 30) / 4
    EXPECT_EQ(small.pixels[1], 100);  // (100 + 200 + 50 + 50) / 4
    // (255 + 255 + 255 + 253) / 4 = 254.5.
    EXPECT_EQ(small.pixels[2], 255);  // 254.5 rounds up

    // 16-bit and float layouts average in their own sample type.
    Image wide = make_image(2, 1, PixelLayout::Grey16);
    reinterpret_cast<std::uint16_t*>(wide.pixels.get())[0] = 60000;
    reinterpret_cast<std::uint16_t*>(wide.pixels.get())[1] = 40000;
    // (60000 + 40000) / 2 = 50000, a mean that needs the full 16-bit sample and not 8 bits.
    EXPECT_EQ(reinterpret_cast<std::uint16_t*>(shrink_image(wide, {1, 1}).pixels.get())[0], 50000);
    Image real = make_image(3, 1, PixelLayout::RgbF32);
    float* f = reinterpret_cast<float*>(real.pixels.get());
    // Pixel i / 3, channel i % 3 holds channel × 0.25 + pixel × 0.1. Channel 1 therefore averages
    // to 0.25 + (0 + 0.1 + 0.2) / 3 = 0.35.
    for (int i = 0; i < 9; ++i) f[i] = static_cast<float>(i % 3) * 0.25f + static_cast<float>(i / 3) * 0.1f;
    Image one = shrink_image(real, {1, 1});
    EXPECT_NEAR(reinterpret_cast<float*>(one.pixels.get())[1], 0.35f, 1e-6);
}

TEST(Orientation, EachValueMovesPixelsAsExifSays) {
    // A 3 × 2 image whose pixel values are their index:  0 1 2 / 3 4 5
    struct Case { std::uint32_t orientation, w, h; std::vector<std::uint8_t> want; };
    // Values 0 and 9 are outside 1 to 8 and leave the image as it is. Values 5 to 8 swap width and
    // height. For example, 6 reads each source column from bottom to top, so the first output row
    // is 3 0.
    const Case cases[] = {
        {0, 3, 2, {0, 1, 2, 3, 4, 5}},  {1, 3, 2, {0, 1, 2, 3, 4, 5}}, {9, 3, 2, {0, 1, 2, 3, 4, 5}},
        {2, 3, 2, {2, 1, 0, 5, 4, 3}},  {3, 3, 2, {5, 4, 3, 2, 1, 0}}, {4, 3, 2, {3, 4, 5, 0, 1, 2}},
        {5, 2, 3, {0, 3, 1, 4, 2, 5}},  {6, 2, 3, {3, 0, 4, 1, 5, 2}}, {7, 2, 3, {5, 2, 4, 1, 3, 0}},
        {8, 2, 3, {2, 5, 1, 4, 0, 3}},
    };
    for (const Case& c : cases) {
        Image image = make_image(3, 2, PixelLayout::Grey8);
        for (int i = 0; i < 6; ++i) image.pixels[i] = static_cast<std::uint8_t>(i);
        Image turned = orient_image(std::move(image), c.orientation);
        EXPECT_EQ(turned.width, c.w) << c.orientation;
        EXPECT_EQ(turned.height, c.h) << c.orientation;
        EXPECT_EQ(std::vector<std::uint8_t>(turned.pixels.get(), turned.pixels.get() + 6), c.want) << c.orientation;
    }
}

TEST(Orientation, JpegWithOrientationSixIsThumbnailedUpright) {
    TempDir dir;
    write_file(dir / "photo.jpg", with_exif(encode_jpeg(pattern_image(4000, 3000)), 6));
    for (DecodeHint hint : {DecodeHint{}, DecodeHint{512}}) {
        Result<Image> image = open_image(dir / "photo.jpg", hint);
        ASSERT_TRUE(image) << image.error();
        // The size is checked only for the full decode, since a fitted decode may come back larger
        // than the fit, as the DCT-scaled test allows.
        if (hint.fit_side == 0) {
            EXPECT_EQ(FitSize(image->width, image->height), FitSize(3000, 4000));
        }
        ASSERT_TRUE(save_jpeg(std::move(*image), dir / "thumb.jpg", 512, 78));
        // Upright, 3000 × 4000 fits to 3000 × 512 / 4000 = 384 wide and 512 high, whichever decode
        // fed it.
        EXPECT_EQ(decoded_size(dir / "thumb.jpg"), FitSize(384, 512));
    }
}

TEST(Output, BaselineJfif102At444WithScaledAnnexKTables) {
    TempDir dir;
    // The input is Rgba8, yet the frame header checked below must still list exactly three
    // components.
    ASSERT_TRUE(save_jpeg(pattern_image(64, 48, PixelLayout::Rgba8), dir / "q78.jpg", 512, 78));
    std::string jpeg = read_file(dir / "q78.jpg");
    ASSERT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
    std::vector<Segment> segments = header_segments(jpeg);
    ASSERT_FALSE(segments.empty());
    EXPECT_EQ(segments[0].marker, 0xE0);
    // "JFIF\0", version 1.02, no units, density 1 × 1, no thumbnail.
    EXPECT_EQ(segments[0].data, std::string("JFIF\0\1\2\0\0\1\0\1\0\0", 14));

    static const int LUMA[64] = {16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55,
                                 14, 13, 16, 24, 40, 57, 69, 56, 14, 17, 22, 29, 51, 87, 80, 62,
                                 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
                                 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    static const int CHROMA[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                   24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                   99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                   99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
    static const int ZIGZAG[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                   12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                   35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                   58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    // Quality 78 gives a scale of 44 percent. Each value is rounded and clamped to 1 to 255, and
    // position k of the zigzag-ordered table holds entry ZIGZAG[k]. For example, 16 × 44 + 50 =
    // 754, and 754 / 100 = 7.
    auto scaled = [](const int* table) {
        std::vector<int> out(64);
        int scale = 200 - 2 * 78;
        for (int k = 0; k < 64; ++k) out[k] = std::clamp((table[ZIGZAG[k]] * scale + 50) / 100, 1, 255);
        return out;
    };
    std::map<int, std::vector<int>> tables;
    int huffman_tables = 0;
    for (const Segment& s : segments) {
        // Only APP0 is allowed, so no APP1 to APP15 segment, such as EXIF, is carried over.
        EXPECT_FALSE(s.marker >= 0xE1 && s.marker <= 0xEF) << "metadata segment " << int(s.marker);
        if (s.marker == 0xDB) {
            // One DQT segment may hold several tables of 65 bytes each: a byte with the precision
            // in its high nibble and the table id in its low nibble, then 64 values.
            for (std::size_t at = 0; at + 65 <= s.data.size(); at += 65) {
                ASSERT_EQ(s.data[at] >> 4, 0) << "8-bit precision";
                std::vector<int> values;
                for (int k = 0; k < 64; ++k) values.push_back(static_cast<std::uint8_t>(s.data[at + 1 + k]));
                tables[s.data[at] & 15] = values;
            }
        }
        if (s.marker == 0xC4) ++huffman_tables;
        EXPECT_NE(s.marker, 0xC2) << "progressive";
        if (s.marker == 0xC0) {
            // SOF0 data: precision (1), height (2), width (2) and component count (1) make 6
            // bytes, then 3 bytes per component.
            ASSERT_EQ(s.data.size(), 6u + 3 * 3);
            EXPECT_EQ(s.data[5], 3);
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(s.data[6 + 3 * c], c + 1);                       // Y, Cb, Cr
                EXPECT_EQ(static_cast<std::uint8_t>(s.data[7 + 3 * c]), 0x11);  // sampled 1 × 1
                // Y uses quantization table 0, Cb and Cr table 1.
                EXPECT_EQ(s.data[8 + 3 * c], c == 0 ? 0 : 1);
            }
        }
    }
    EXPECT_EQ(tables[0], scaled(LUMA));
    EXPECT_EQ(tables[1], scaled(CHROMA));
    EXPECT_GE(huffman_tables, 1);
    EXPECT_TRUE(std::any_of(segments.begin(), segments.end(), [](const Segment& s) { return s.marker == 0xC0; }));
}

TEST(Output, AlphaIsDroppedNotBlended) {
    TempDir dir;
    Image image = make_image(16, 16, PixelLayout::Rgba8);
    for (int i = 0; i < 256; ++i) {
        std::uint8_t* p = image.pixels.get() + 4 * i;
        // Every pixel is fully transparent, so blending toward any background would move the
        // decoded colour far from these values.
        p[0] = 200, p[1] = 30, p[2] = 60, p[3] = 0;  // fully transparent, colour kept
    }
    ASSERT_TRUE(save_jpeg(std::move(image), dir / "a.jpg", 512, 90));
    Result<Image> back = open_image(dir / "a.jpg");
    ASSERT_TRUE(back);
    // The pixel at x 8, y 8 of the 16-wide RGB decode, away from the edges.
    const std::uint8_t* p = back->pixels.get() + 3 * (8 * 16 + 8);
    EXPECT_NEAR(p[0], 200, 4);
    EXPECT_NEAR(p[1], 30, 4);
    EXPECT_NEAR(p[2], 60, 4);
}

TEST(Output, FolderAndFileErrorsAreTheSystemsTexts) {
    TempDir dir;
    write_file(dir / "plain", "x");
    Result<void> under_file = save_jpeg(pattern_image(4, 4), dir / "plain" / "sub" / "t.jpg", 512, 78);
    ASSERT_FALSE(under_file);
    // The error text is the system's strerror for the failing call, not a message of its own.
    EXPECT_EQ(under_file.error(), std::strerror(ENOTDIR));
    std::filesystem::create_directories(dir / "taken.jpg");
    Result<void> onto_folder = save_jpeg(pattern_image(4, 4), dir / "taken.jpg", 512, 78);
    ASSERT_FALSE(onto_folder);
    EXPECT_EQ(onto_folder.error(), std::strerror(EISDIR));
}

TEST(Output, DctScaledDecodeFitsToTheSameSize) {
    // Awkward sizes: the scaled decode must still fit to exactly the full decode's size.
    TempDir dir;
    const FitSize sizes[] = {{4000, 3000}, {4001, 3001}, {2047, 1023}, {1030, 3}, {600, 599}, {513, 512}, {512, 511}};
    for (FitSize size : sizes) {
        write_file(dir / "s.jpg", encode_jpeg(pattern_image(size.width, size.height)));
        Result<Image> scaled = open_image(dir / "s.jpg", {512});
        ASSERT_TRUE(scaled) << scaled.error();
        FitSize want = fit_size(size.width, size.height, 512);
        // The scaled decode may be larger than the fit but never smaller, so fitting it again must
        // land on the same size.
        EXPECT_GE(scaled->width, want.width);
        EXPECT_GE(scaled->height, want.height);
        EXPECT_EQ(fit_size(scaled->width, scaled->height, 512), want) << size.width << "x" << size.height;
        // From 2048 wide, a quarter of the width is still at least 512, so a scaled decode must
        // come back narrower than the source.
        if (size.width >= 2048) {
            EXPECT_LT(scaled->width, size.width) << "no DCT scaling happened";
        }
    }
}
