// Cut files: for every decoder a file cut anywhere either fails with the format's error text or gives
// exactly the image of the whole file, whatever fresh memory held. Each file is decoded twice with the
// heap's new blocks filled differently (glibc's perturbation), so pixels a decoder never wrote show.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <optional>

#include "image/fixtures.h"
#include "support/heic_fixtures.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

// What one decode gave: the error text, or the image's size, layout and pixel bytes.
struct Decoded {
    std::string error;
    FitSize size;
    PixelLayout layout = PixelLayout::Rgb8;
    std::string pixels;
    bool operator==(const Decoded&) const = default;
};

// glibc fills every block it hands out with the complement of `fill`. Blocks small enough for its
// per-thread cache skip that, so the fixtures decode to more than a kilobyte of pixels.
// HEIF photos have their own decoder, which the callers choose by the file's name and content.
Decoded decoded_of(const Result<Image>& image) {
    if (!image) return {image.error(), {}, PixelLayout::Rgb8, ""};
    return {"", {image->width, image->height}, image->layout,
            std::string(reinterpret_cast<const char*>(image->pixels.get()), image->byte_size())};
}

Decoded decode_with_fresh_memory_filled(const fs::path& path, int fill) {
    mallopt(M_PERTURB, fill);
    Result<Image> image = path.extension() == ".heic" ? open_heif(path) : open_image(path);
    mallopt(M_PERTURB, 0);
    return decoded_of(image);
}

// The decode of `path`, or nothing when two decodes with different fills disagree.
std::optional<Decoded> decode_twice(const fs::path& path) {
    Decoded first = decode_with_fresh_memory_filled(path, 0x5A);
    Decoded second = decode_with_fresh_memory_filled(path, 0xA5);
    if (!(first == second)) return std::nullopt;
    return first;
}

std::uint32_t le16_at(const std::string& b, std::size_t at) {
    return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8;
}
std::uint32_t le32_at(const std::string& b, std::size_t at) { return le16_at(b, at) | le16_at(b, at + 2) << 16; }

// Where the pixel data of each kind of file begins.
std::size_t after_jpeg_header(const std::string& b) {
    std::size_t scan = b.find("\xFF\xDA");
    return scan + 2 + (static_cast<std::uint8_t>(b[scan + 2]) << 8 | static_cast<std::uint8_t>(b[scan + 3]));
}
std::size_t after_png_header(const std::string& b) { return b.find("IDAT") + 4; }
std::size_t after_gif_header(const std::string& b) {
    auto table = [](std::uint8_t flags) { return flags & 0x80 ? 3u << ((flags & 7) + 1) : 0u; };
    std::size_t at = 13 + table(static_cast<std::uint8_t>(b[10]));
    while (b[at] == '!') {  // extensions: label, then sub-blocks up to an empty one
        at += 2;
        while (b[at] != 0) at += 1 + static_cast<std::uint8_t>(b[at]);
        ++at;
    }
    return at + 10 + table(static_cast<std::uint8_t>(b[at + 9])) + 1;  // descriptor, table, code size
}
std::size_t after_bmp_header(const std::string& b) { return le32_at(b, 10); }
std::size_t after_tga_header(const std::string& b) {
    return 18 + static_cast<std::uint8_t>(b[0]) + le16_at(b, 5) * ((static_cast<std::uint8_t>(b[7]) + 7) / 8);
}
std::size_t after_tiff_header(const std::string& b) {  // the first strip, little-endian files
    std::size_t ifd = le32_at(b, 4);
    for (std::uint32_t i = 0, n = le16_at(b, ifd); i < n; ++i) {
        std::size_t entry = ifd + 2 + 12 * i;
        if (le16_at(b, entry) != 273) continue;
        std::uint32_t value = le32_at(b, entry + 8);
        return le32_at(b, entry + 4) == 1 ? value : le32_at(b, value);
    }
    return 8;
}
std::size_t after_lines(const std::string& b, int lines) {
    std::size_t at = 0;
    for (int i = 0; i < lines; ++i) at = b.find('\n', at) + 1;
    return at;
}

// An uncompressed RGB TIFF whose directory comes first and whose rows lie in strips of two.
std::string strips_tiff(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t strips = (height + 1) / 2, row = 3 * width;
    const std::uint32_t entries = 10, ifd = 8, arrays = ifd + 2 + 12 * entries + 4;
    const std::uint32_t depths = arrays, offsets = depths + 6, counts = offsets + 4 * strips, data = counts + 4 * strips;
    ByteWriter w;
    w.text("II").u16(42).u32(ifd);
    write_ifd(w, {{256, 4, 1, width}, {257, 4, 1, height}, {258, 3, 3, depths}, {259, 3, 1, 1}, {262, 3, 1, 2},
                  {273, 4, strips, offsets}, {277, 3, 1, 3}, {278, 4, 1, 2}, {279, 4, strips, counts}, {284, 3, 1, 1}},
              0);
    w.u16(8).u16(8).u16(8);
    for (std::uint32_t s = 0; s < strips; ++s) w.u32(data + 2 * row * s);
    for (std::uint32_t s = 0; s < strips; ++s) w.u32(row * std::min(2u, height - 2 * s));
    for (std::uint32_t i = 0; i < row * height; ++i) w.u8(i * 7 % 251);
    return w.bytes();
}

struct Cut {
    std::string name;
    std::size_t at;
};

struct Sample {
    std::string name;  // the extension reaches the decoder when no signature matches
    std::string bytes;
    std::size_t pixels_at;  // where the header ends and the pixel data begins
};

// One sample of every decoder we have, and each form with its own way of reading the pixels.
std::vector<Sample> samples(const TempDir& dir) {
    struct Made { std::string name; std::vector<std::string> ffmpeg; std::size_t (*pixels_at)(const std::string&); };
    const Made made[] = {
        {"rgb.png", {"-pix_fmt", "rgb24"}, after_png_header},
        {"anim.gif", {}, after_gif_header},
        {"plain.bmp", {"-pix_fmt", "bgr24"}, after_bmp_header},
        {"palette.bmp", {"-pix_fmt", "pal8"}, after_bmp_header},
        {"alpha.bmp", {"-pix_fmt", "bgra"}, after_bmp_header},
        {"bits.bmp", {"-pix_fmt", "monob"}, after_bmp_header},
        {"plain.tif", {"-pix_fmt", "rgb24"}, after_tiff_header},
        {"deflate.tiff", {"-pix_fmt", "rgb24", "-compression_algo", "deflate"}, after_tiff_header},
        {"plain.tga", {"-pix_fmt", "bgr24", "-rle", "0"}, after_tga_header},
        {"runs.tga", {"-pix_fmt", "bgr24", "-rle", "1"}, after_tga_header},
        {"palette.tga", {"-pix_fmt", "pal8", "-rle", "0"}, after_tga_header},
        {"plain.qoi", {"-pix_fmt", "rgb24"}, [](const std::string&) -> std::size_t { return 14; }},
        {"lossy.webp", {"-c:v", "libwebp"}, [](const std::string&) -> std::size_t { return 20; }},
        {"lossless.webp", {"-c:v", "libwebp", "-lossless", "1"}, [](const std::string&) -> std::size_t { return 20; }},
        {"bitmap.ico", {"-c:v", "bmp", "-pix_fmt", "bgra", "-f", "ico"}, [](const std::string&) -> std::size_t { return 22; }},
        {"png.ico", {"-c:v", "png", "-pix_fmt", "rgba", "-f", "ico"}, [](const std::string&) -> std::size_t { return 22; }},
        // binary grey and colour maps, reached by their signature under an extension we take
        {"grey16.png", {"-pix_fmt", "gray16be", "-c:v", "pgm", "-f", "image2"}, [](const std::string& b) { return after_lines(b, 3); }},
        {"colour.tga", {"-pix_fmt", "rgb24", "-c:v", "ppm", "-f", "image2"}, [](const std::string& b) { return after_lines(b, 3); }},
    };
    std::vector<Sample> out;
    for (const Made& m : made) {
        if (!ffmpeg_picture(dir / m.name, 40, 30, m.ffmpeg)) {
            ADD_FAILURE() << "ffmpeg could not write " << m.name;
            continue;
        }
        std::string bytes = read_file(dir / m.name);
        out.push_back({m.name, bytes, m.pixels_at(bytes)});
    }
    if (auto still = std::ranges::find(out, std::string("lossy.webp"), &Sample::name); still != out.end()) {
        std::string moving = animated_webp(still->bytes);
        out.push_back({"moving.webp", moving, moving.find("ANMF") + 8});
    }
    std::string strips = strips_tiff(40, 30);
    out.push_back({"strips.tif", strips, after_tiff_header(strips)});
    std::string jpeg = encode_jpeg(pattern_image(40, 30));
    out.push_back({"photo.jpg", jpeg, after_jpeg_header(jpeg)});
    std::string progressive = libjpeg_file(40, 30, JCS_GRAYSCALE, JpegScans::Progressive);
    out.push_back({"layers.jpeg", progressive, after_jpeg_header(progressive)});
    // HEIC: a grid that crops the coded picture, a single coded picture, and heif-enc's alpha and
    // 10-bit forms; the coded data lies in the mdat box after the metadata.
    auto after_heif_header = [](const std::string& b) { return b.find("mdat") + 4; };
    for (auto [name, form] : {std::pair{"grid.heic", heic::Form{}}, std::pair{"single.heic", heic::Form{.crop_by_grid = false}}}) {
        if (!heic::write_heic(dir / name, heic::quadrants(40, 30), form)) ADD_FAILURE() << "libheif could not write " << name;
        std::string bytes = read_file(dir / name);
        out.push_back({name, bytes, after_heif_header(bytes)});
    }
    for (auto [name, ffmpeg, depth] : {std::tuple{"alpha.heic", "rgba", "8"}, std::tuple{"deep.heic", "rgb48be", "10"}}) {
        const fs::path png = dir / (std::string(name) + ".png");
        if (!ffmpeg_picture(png, 40, 30, {"-pix_fmt", ffmpeg}) ||
            !heic::heif_enc({"-b", depth, png.string(), "-o", (dir / name).string()})) {
            ADD_FAILURE() << "could not make " << name;
            continue;
        }
        std::string bytes = read_file(dir / name);
        out.push_back({name, bytes, after_heif_header(bytes)});
    }
    for (auto [name, width, height] : {std::tuple{"sky.tif", 16u, 8u}, std::tuple{"flat-sky.png", 4u, 24u}}) {
        std::string hdr = radiance_file(width, height);
        out.push_back({name, hdr, after_lines(hdr, 4)});
    }
    return out;
}

std::string format_of_sample(const std::string& name) {
    static const std::pair<std::string_view, std::string_view> FORMATS[] = {
        {"sky.tif", "HDR"}, {"flat-sky.png", "HDR"}, {"grey16.png", "PNM"}, {"colour.tga", "PNM"},
        {".png", "PNG"}, {".gif", "GIF"}, {".bmp", "BMP"}, {".tif", "TIFF"}, {".tiff", "TIFF"}, {".tga", "TGA"}, {".qoi", "QOI"},
        {".webp", "WebP"}, {".ico", "ICO"}, {".jpg", "JPEG"}, {".jpeg", "JPEG"}, {".heic", "HEIF"},
    };
    for (const auto& [ending, format] : FORMATS)
        if (name.ends_with(ending)) return std::string(format);
    return "?";
}

}  // namespace

TEST(Truncation, CutFilesFailOrGiveTheWholeImage) {
    TempDir dir;
    for (const Sample& sample : samples(dir)) {
        SCOPED_TRACE(sample.name);
        write_file(dir / sample.name, sample.bytes);
        std::optional<Decoded> whole = decode_twice(dir / sample.name);
        if (!whole || !whole->error.empty()) {
            ADD_FAILURE() << "the whole file: " << (whole ? whole->error : "decodes differently each time");
            continue;
        }

        const std::size_t size = sample.bytes.size();
        const Cut must_fail[] = {
            {"inside the header", sample.pixels_at / 2},
            {"just after the header", sample.pixels_at},
            {"one pixel byte", sample.pixels_at + 1},
            {"half", size / 2},
        };
        const std::string format_error = format_error_text(format_of_sample(sample.name), "");
        for (const Cut& cut : must_fail) {
            fs::path path = dir / ("cut-" + sample.name);
            write_file(path, sample.bytes.substr(0, cut.at));
            std::optional<Decoded> decoded = decode_twice(path);
            if (!decoded) {
                ADD_FAILURE() << cut.name << " at " << cut.at << ": pixels differ with the memory's fill";
                continue;
            }
            EXPECT_TRUE(decoded->error.starts_with(format_error))
                << cut.name << " at " << cut.at << " of " << size << ": " << (decoded->error.empty() ? "decoded" : decoded->error);
        }
        // Only the last byte gone: what it held may not be needed (an end marker, a footer).
        fs::path path = dir / ("cut-" + sample.name);
        write_file(path, sample.bytes.substr(0, size - 1));
        std::optional<Decoded> decoded = decode_twice(path);
        if (!decoded)
            ADD_FAILURE() << "all but the last byte: pixels differ with the memory's fill";
        else if (decoded->error.empty())
            EXPECT_TRUE(*decoded == *whole) << "all but the last byte: an image other than the whole file's";
        else
            EXPECT_TRUE(decoded->error.starts_with(format_error)) << decoded->error;
    }
}

// libjpeg takes the end of the data for the end of the image: cut between two scans, a progressive
// file would give the coarser picture of the scans that came, with no warning.
TEST(Truncation, ProgressiveJpegCutBetweenScansFailsButNotForLackingItsEndMarker) {
    TempDir dir;
    std::string jpeg = libjpeg_file(40, 30, JCS_GRAYSCALE, JpegScans::Progressive);
    write_file(dir / "whole.jpg", jpeg);
    std::optional<Decoded> whole = decode_twice(dir / "whole.jpg");
    ASSERT_TRUE(whole && whole->error.empty());
    std::vector<std::size_t> scans;
    for (std::size_t at = jpeg.find("\xFF\xDA"); at != std::string::npos; at = jpeg.find("\xFF\xDA", at + 2))
        scans.push_back(at);
    ASSERT_GT(scans.size(), 2u);
    for (std::size_t i = 1; i < scans.size(); ++i) {
        write_file(dir / "cut.jpg", jpeg.substr(0, scans[i]));
        std::optional<Decoded> decoded = decode_twice(dir / "cut.jpg");
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->error, format_error_text("JPEG", "image data runs past the end")) << "before scan " << i;
    }
    write_file(dir / "no-end.jpg", jpeg.substr(0, jpeg.size() - 2));
    EXPECT_EQ(decode_twice(dir / "no-end.jpg"), whole);
}

// A JPEG whose data stops before its last row meets a marker where the decoder needs data: a file cut
// and closed with an end marker, a frame that declares more rows than its data holds, a multi-scan file
// that ends after some of its scans. libjpeg would fill what is missing with grey. Such a file fails at
// every scale its callers ask for (whole, the thumbnail's 512, the preview's 2560), or, where nothing
// that the image needs was cut, gives exactly the whole file's image.
TEST(Truncation, JpegsWhoseDataStopsEarlyFailOrGiveTheWholeImage) {
    TempDir dir;
    const std::string end_marker = "\xFF\xD9";
    const std::string small = encode_jpeg(pattern_image(16, 16));
    const std::pair<std::string, std::string> made[] = {
        {"baseline", encode_jpeg(pattern_image(64, 48))},
        {"grey", libjpeg_file(64, 48, JCS_GRAYSCALE, JpegScans::Interleaved)},
        {"progressive", libjpeg_file(64, 48, JCS_RGB, JpegScans::Progressive)},
        {"scan per component", libjpeg_file(64, 48, JCS_RGB, JpegScans::PerComponent)},
    };
    enum class Want { FailOrWhole, Fail, Whole };
    struct Case {
        std::string name, bytes;
        Want want;
        std::string whole;  // the file whose image a decode may give
    };
    std::vector<Case> cases;
    for (const auto& [name, bytes] : made) {
        const std::size_t data = after_jpeg_header(bytes), size = bytes.size();
        for (std::size_t at : {data, data + 1, data + (size - data) / 4, (data + size) / 2, size - (size - data) / 8, size - 3})
            cases.push_back({name + ", cut at " + std::to_string(at) + " and closed", bytes.substr(0, at) + end_marker,
                             Want::FailOrWhole, bytes});
        for (std::size_t at = bytes.find("\xFF\xDA", data); at != std::string::npos; at = bytes.find("\xFF\xDA", at + 2))
            cases.push_back({name + ", closed before the scan at " + std::to_string(at), bytes.substr(0, at) + end_marker,
                             Want::Fail, bytes});
        cases.push_back({name + ", no end marker", bytes.substr(0, size - 2), Want::Whole, bytes});
    }
    cases.push_back({"16 x 16 labelled 600 x 400", with_jpeg_size(small, 600, 400), Want::Fail, ""});
    cases.push_back({"16 x 16 labelled 13377 x 13377", with_jpeg_size(small, 13377, 13377), Want::Fail, ""});
    cases.push_back({"grey 16 x 16 labelled 23170 x 23170",
                     with_jpeg_size(libjpeg_file(16, 16, JCS_GRAYSCALE, JpegScans::Interleaved), 23170, 23170), Want::Fail, ""});
    cases.push_back({"progressive 16 x 16 labelled 600 x 400",
                     with_jpeg_size(libjpeg_file(16, 16, JCS_RGB, JpegScans::Progressive), 600, 400), Want::Fail, ""});

    const std::string format_error = format_error_text("JPEG", "");
    for (const Case& c : cases) {
        write_file(dir / "damaged.jpg", c.bytes);
        write_file(dir / "whole.jpg", c.whole);
        for (std::uint32_t side : {0u, 512u, 2560u}) {
            SCOPED_TRACE(c.name + ", fitted into " + std::to_string(side));
            const Decoded decoded = decoded_of(open_image(dir / "damaged.jpg", {side}));
            if (c.want == Want::Fail || (c.want == Want::FailOrWhole && !decoded.error.empty())) {
                EXPECT_TRUE(decoded.error.starts_with(format_error)) << (decoded.error.empty() ? "decoded" : decoded.error);
                continue;
            }
            const Decoded whole = decoded_of(open_image(dir / "whole.jpg", {side}));
            ASSERT_EQ(whole.error, "");
            EXPECT_TRUE(decoded == whole) << (decoded.error.empty() ? "an image other than the whole file's" : decoded.error);
        }
    }
}

TEST(Truncation, EmptyFilesSayTheyAreEmpty) {
    TempDir dir;
    const std::pair<const char*, const char*> cases[] = {
        {"jpg", "JPEG"}, {"jpeg", "JPEG"}, {"png", "PNG"}, {"gif", "GIF"},   {"bmp", "BMP"}, {"tif", "TIFF"},
        {"tiff", "TIFF"}, {"ico", "ICO"},  {"tga", "TGA"}, {"qoi", "QOI"}, {"webp", "WebP"},
    };
    for (const auto& [ext, format] : cases) {
        fs::path path = dir / (std::string("empty.") + ext);
        write_file(path, "");
        Result<Image> image = open_image(path);
        ASSERT_FALSE(image) << ext;
        EXPECT_EQ(image.error(), "Format error decoding " + std::string(format) + ": file is empty");
    }
    // No decoder to tell: the format itself is what fails.
    write_file(dir / "empty.avif", "");
    EXPECT_EQ(open_image(dir / "empty.avif").error(), unsupported_format_text("AVIF"));
}
