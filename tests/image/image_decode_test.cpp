// Decoding: every format we take, detection by content before extension, and the decoder's three kinds
// of error text (unsupported format, memory limit, format error) for bad and hostile files.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "image/fixtures.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

// A PNG of `image` written by libpng.
std::string png_bytes(const Image& image) {
    // Uses libpng's simplified API in two passes: the first call, with no buffer, only sets `size`
    // to the bytes needed, and the second writes into a string of that size. A row stride of 0
    // lets libpng take packed rows from the width and format. Layouts other than Rgba8 are written
    // as RGB.
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = image.layout == PixelLayout::Rgba8 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.get(), 0, nullptr);
    std::string out(size, '\0');
    png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.get(), 0, nullptr);
    out.resize(size);
    return out;
}

// One PNG chunk with its checksum.
std::string png_chunk(std::string_view type, const std::string& data) {
    std::string body = std::string(type) + data;
    ByteWriter w(ByteOrder::Big);
    w.u32(static_cast<std::uint32_t>(data.size())).text(body);
    // The CRC covers the chunk type and data but not the length, which is why `body` joins type
    // and data before `w` prefixes the length.
    w.u32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
    return w.bytes();
}

// A PNG whose IHDR claims width × height, followed by a few bytes of image data.
std::string png_header(std::uint32_t width, std::uint32_t height, std::uint8_t colour_type) {
    // IHDR fields in order: width, height, bit depth 8, the colour type, then compression, filter
    // and interlace methods, all 0.
    std::string ihdr = ByteWriter(ByteOrder::Big).u32(width).u32(height).u8(8).u8(colour_type).u8(0).u8(0).u8(0).bytes();
    return "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", ihdr) + png_chunk("IDAT", "\x78\x9c\x63\x00\x00") +
           png_chunk("IEND", "");
}

// A 28-byte ftyp box whose size field is itself 28. The explicit length is needed because the
// literal holds NUL bytes, where a plain C-string constructor would stop.
std::string avif_head() { return std::string("\0\0\0\x1c" "ftypavif\0\0\0\0avifmif1miaf", 28); }

}  // namespace

// Matching is exact and case-sensitive: upper-case spellings are refused, and so are HEIF names,
// which have their own decode path.
TEST(Decode, AcceptedExtensionsAreExactlyTheTwelve) {
    for (const char* ext : {"jpg", "png", "gif", "bmp", "tif", "ico", "tga", "qoi", "jpeg", "webp", "tiff", "avif"})
        EXPECT_TRUE(decodable_ext(ext)) << ext;
    for (const char* ext : {"JPG", "Png", "heic", "heif", "svg", "", "jp", "jpgg", "dng"}) EXPECT_FALSE(decodable_ext(ext)) << ext;
}

// Each case has ffmpeg write a 40 × 30 picture in one pixel format, decodes it by path and checks
// the size and the layout the decoder chose. Palette, 1-bit and TIFF inputs are widened (to Rgb8,
// Grey8 and Rgba8), while 16-bit PNG keeps its depth.
TEST(Decode, EveryFormatWeTakeDecodesAtItsSize) {
    TempDir dir;
    struct Case { std::string name; std::vector<std::string> ffmpeg; PixelLayout layout; };
    const Case cases[] = {
        {"rgb.png", {"-pix_fmt", "rgb24"}, PixelLayout::Rgb8},
        {"rgba.png", {"-pix_fmt", "rgba"}, PixelLayout::Rgba8},
        {"deep.png", {"-pix_fmt", "rgb48be"}, PixelLayout::Rgb16},
        {"grey.png", {"-pix_fmt", "gray"}, PixelLayout::Grey8},
        {"grey16.png", {"-pix_fmt", "gray16be"}, PixelLayout::Grey16},
        {"greyalpha.png", {"-pix_fmt", "ya8"}, PixelLayout::GreyAlpha8},
        {"bits.png", {"-pix_fmt", "monob"}, PixelLayout::Grey8},
        {"palette.png", {"-pix_fmt", "pal8"}, PixelLayout::Rgb8},
        {"colour.jpg", {"-pix_fmt", "yuvj420p"}, PixelLayout::Rgb8},
        {"anim.gif", {}, PixelLayout::Rgba8},
        {"plain.bmp", {}, PixelLayout::Rgb8},
        {"plain.tif", {"-pix_fmt", "rgb24"}, PixelLayout::Rgba8},
        {"deep.tiff", {"-pix_fmt", "rgb48le"}, PixelLayout::Rgba8},
        {"lossy.webp", {"-c:v", "libwebp"}, PixelLayout::Rgb8},
        {"alpha.webp", {"-vf", "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='X*6'", "-c:v", "libwebp", "-pix_fmt", "yuva420p"}, PixelLayout::Rgba8},
        {"plain.qoi", {"-pix_fmt", "rgb24"}, PixelLayout::Rgb8},
        {"alpha.qoi", {"-pix_fmt", "rgba"}, PixelLayout::Rgba8},
        {"plain.tga", {"-pix_fmt", "bgr24"}, PixelLayout::Rgb8},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(ffmpeg_picture(dir / c.name, 40, 30, c.ffmpeg)) << c.name;
        Result<Image> image = open_image(dir / c.name);
        ASSERT_TRUE(image) << c.name << ": " << image.error();
        EXPECT_EQ(FitSize(image->width, image->height), FitSize(40, 30)) << c.name;
        EXPECT_EQ(image->layout, c.layout) << c.name;
        // A small save after each decode also runs the decoded layout through save_jpeg's
        // conversion to a 16-pixel JPEG.
        EXPECT_TRUE(save_jpeg(std::move(*image), dir / (c.name + ".out.jpg"), 16, 78)) << c.name;
    }
}

TEST(Decode, IconsPngAndBitmapEntries) {
    TempDir dir;
    // Directory of two entries: a 16 × 16 bitmap and the larger 40 × 30 PNG, which wins.
    std::string png = png_bytes(pattern_image(40, 30));
    ASSERT_TRUE(ffmpeg_picture(dir / "small.bmp", 16, 16, {"-pix_fmt", "bgr24"}));
    std::string bmp = read_file(dir / "small.bmp");
    // Dropping the 14-byte BMP file header leaves the BITMAPINFOHEADER, whose height field starts
    // at byte 8. Icon bitmaps count the image rows and the AND-mask rows together, so 16 becomes
    // 32.
    std::string dib = bmp.substr(14);
    dib[8] = 32;                     // height doubled for the AND mask
    // A 1-bit mask row of 16 pixels is 2 bytes, padded to 4, giving 16 rows of 4 bytes.
    dib += std::string(16 * 4, '\0');  // the AND mask rows
    ByteWriter w;
    // ICONDIR: reserved 0, type 1 for icons, two entries.
    w.u16(0).u16(1).u16(2);
    // A 16-byte entry: width, height, palette count, reserved, planes, bits per pixel, data size,
    // then the offset. Here the offset is 6 + 32, past the directory and both entries.
    w.u8(16).u8(16).u8(0).u8(0).u16(1).u16(24).u32(static_cast<std::uint32_t>(dib.size())).u32(6 + 32);
    // The PNG entry sits right after the DIB. Its 40 and 30 fit the single size bytes, and the
    // decoder is expected to pick this larger entry.
    w.u8(40).u8(30).u8(0).u8(0).u16(1).u16(32).u32(static_cast<std::uint32_t>(png.size())).u32(static_cast<std::uint32_t>(6 + 32 + dib.size()));
    write_file(dir / "both.ico", w.bytes() + dib + png);
    Result<Image> both = open_image(dir / "both.ico");
    ASSERT_TRUE(both) << both.error();
    EXPECT_EQ(FitSize(both->width, both->height), FitSize(40, 30));

    ByteWriter only;
    // With one entry the data starts at 6 + 16 = 22.
    only.u16(0).u16(1).u16(1).u8(16).u8(16).u8(0).u8(0).u16(1).u16(24).u32(static_cast<std::uint32_t>(dib.size())).u32(22);
    write_file(dir / "bitmap.ico", only.bytes() + dib);
    Result<Image> bitmap = open_image(dir / "bitmap.ico");
    ASSERT_TRUE(bitmap) << bitmap.error();
    EXPECT_EQ(FitSize(bitmap->width, bitmap->height), FitSize(16, 16));
}

// A zlib header may declare a smaller window than its data reaches back: every common reader ignores the
// declaration, and so do we. Rows of 300 bytes, all alike, reach 301 bytes back through a declared window
// of 256; the stream and its checksums are otherwise sound.
TEST(Decode, PngWhoseZlibHeaderUnderstatesItsWindowDecodes) {
    TempDir dir;
    const std::uint32_t width = 100, height = 8;
    std::string row(1, '\0');  // filter type none
    // Width 100 gives 300 RGB bytes after the filter byte, so each row is 301 bytes.
    for (std::uint32_t i = 0; i < 3 * width; ++i) row += static_cast<char>(i * 2654435761u >> 24);
    std::string rows;
    for (std::uint32_t y = 0; y < height; ++y) rows += row;
    uLongf packed_size = compressBound(rows.size());
    std::string packed(packed_size, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(rows.data()),
                        rows.size(), 9), Z_OK);
    packed.resize(packed_size);
    // CMF 0x08 means method 8 (deflate) with CINFO 0, a window of 2^(0+8) = 256 bytes. compress2
    // declared a larger one.
    packed[0] = 0x08;                                    // deflate, a window of 256 bytes
    // CMF·256 + FLG must divide by 31: 0x0800 = 2048 leaves 2, so FLG = 29 and 2077 = 31 × 67. The
    // Adler-32 trailer covers only the uncompressed rows, so it stays valid, and png_chunk
    // computes the chunk CRC after this edit.
    packed[1] = static_cast<char>(31 - 0x0800 % 31);     // the header's check bits
    std::string ihdr = ByteWriter(ByteOrder::Big).u32(width).u32(height).u8(8).u8(2).u8(0).u8(0).u8(0).bytes();
    write_file(dir / "icon.png", "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", ihdr) + png_chunk("IDAT", packed) + png_chunk("IEND", ""));
    // Decodes with no size hint and with a hint larger than the image; both must yield every row
    // at full size.
    for (std::uint32_t side : {0u, 512u}) {
        Result<Image> image = open_image(dir / "icon.png", {side});
        ASSERT_TRUE(image) << image.error();
        ASSERT_EQ(FitSize(image->width, image->height), FitSize(width, height));
        // With filter type none, each decoded row must equal the written row minus its leading
        // filter byte.
        for (std::uint32_t y = 0; y < height; ++y)
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(image->pixels.get()) + y * image->row_bytes(), image->row_bytes()),
                      row.substr(1)) << "row " << y;
    }
}

TEST(Decode, AnimatedWebpGivesItsFirstFrameOnTheCanvas) {
    TempDir dir;
    ASSERT_TRUE(ffmpeg_picture(dir / "frame.webp", 40, 30, {"-c:v", "libwebp"}));
    std::string still = read_file(dir / "frame.webp");
    // animated_webp copies everything from offset 12 as the frame, so the still must begin with a
    // lossy "VP8 " chunk there.
    ASSERT_EQ(still.substr(12, 4), "VP8 ");
    write_file(dir / "moving.webp", animated_webp(still));
    Result<Image> image = open_image(dir / "moving.webp");
    ASSERT_TRUE(image) << image.error();
    // The result takes the canvas size from VP8X, not the 40 × 30 frame. The frame offsets are
    // stored halved, so 2 and 3 place it at 4, 6.
    EXPECT_EQ(FitSize(image->width, image->height), FitSize(64, 48));
    EXPECT_EQ(image->layout, PixelLayout::Rgba8);
    EXPECT_EQ(image->pixels[3], 0);                          // outside the frame: transparent
    EXPECT_EQ(image->pixels[(10 * 64 + 10) * 4 + 3], 255);  // inside it
}

TEST(Decode, ContentDecidesBeforeTheExtension) {
    TempDir dir;
    // JPEG bytes under a .png name must still decode as JPEG.
    write_file(dir / "photo.png", encode_jpeg(pattern_image(64, 32)));
    Result<Image> jpeg = open_image(dir / "photo.png");
    ASSERT_TRUE(jpeg) << jpeg.error();
    EXPECT_EQ(FitSize(jpeg->width, jpeg->height), FitSize(64, 32));

    // Binary PNM has a decoder and is reached by its signature under an accepted extension.
    ASSERT_TRUE(ffmpeg_picture(dir / "map.ppm", 20, 10, {"-pix_fmt", "rgb24"}));
    // The renamed file starts with a PNM signature and not TIFF's, so only content detection can
    // reach the PNM decoder.
    std::filesystem::rename(dir / "map.ppm", dir / "map.tif");
    Result<Image> pnm = open_image(dir / "map.tif");
    ASSERT_TRUE(pnm) << pnm.error();
    EXPECT_EQ(FitSize(pnm->width, pnm->height), FitSize(20, 10));

    // A flat Radiance picture of 2 × 1 decodes to floating-point samples.
    write_file(dir / "light.png", std::string("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 2\n", 46) +
                                      std::string("\x80\x80\x80\x81\x40\x40\x40\x80", 8));
    Result<Image> hdr = open_image(dir / "light.png");
    ASSERT_TRUE(hdr) << hdr.error();
    EXPECT_EQ(hdr->layout, PixelLayout::RgbF32);
    // The float layout must also survive the JPEG save path.
    EXPECT_TRUE(save_jpeg(std::move(*hdr), dir / "light.jpg", 512, 78));
}

TEST(Decode, FormatsWithoutADecoderAnswerUnsupported) {
    TempDir dir;
    struct Case { std::string name, bytes, format; };
    const Case cases[] = {
        {"a.avif", avif_head(), "AVIF"},
        {"b.jpg", avif_head(), "AVIF"},             // the signature wins over the extension
        {"c.avif", "not an image at all", "AVIF"},   // no signature: the extension tells
        {"d.png", "DDS |" + std::string(124, '\0'), "DDS"},
        {"e.png", std::string("\x76\x2f\x31\x01\x02\0\0\0", 8), "OpenEXR"},
        {"f.png", "farbfeld" + std::string(8, '\0'), "Farbfeld"},
        {"g.png", "P1\n2 2\n0 1 1 0\n", "PNM"},     // ASCII maps: no decoder
    };
    for (const Case& c : cases) {
        write_file(dir / c.name, c.bytes);
        Result<Image> image = open_image(dir / c.name);
        ASSERT_FALSE(image) << c.name;
        // Each failure must carry the unsupported text with the format name that detection settled
        // on, whether it came from the signature or the extension.
        EXPECT_EQ(image.error(), unsupported_format_text(c.format)) << c.name;
    }
    EXPECT_EQ(unsupported_format_text("AVIF"), "The image format AVIF is not supported");
}

TEST(Decode, HeadersOverTheMemoryLimitFailBeforeDecoding) {
    TempDir dir;
    std::string jpeg = encode_jpeg(pattern_image(16, 16));
    std::string gif;
    ASSERT_TRUE(ffmpeg_picture(dir / "g.gif", 16, 16));
    gif = read_file(dir / "g.gif");
    // Bytes 6–9 of a GIF are the little-endian logical screen width and height.
    gif[6] = gif[7] = gif[8] = gif[9] = '\xFF';  // logical screen 65535 × 65535
    struct Case { std::string name, bytes; };
    const Case cases[] = {
        {"rgba.png", png_header(20000, 20000, 6)},   // 1.6 GB of RGBA
        {"huge.png", png_header(100000, 100000, 2)},
        {"huge.jpg", with_jpeg_size(jpeg, 60000, 60000)},
        {"huge.gif", gif},
        {"huge.qoi", ByteWriter(ByteOrder::Big).text("qoif").u32(30000).u32(30000).u8(4).u8(0).pad_to(40).bytes()},
    };
    for (const Case& c : cases) {
        write_file(dir / c.name, c.bytes);
        Result<Image> image = open_image(dir / c.name);
        ASSERT_FALSE(image) << c.name;
        EXPECT_EQ(image.error(), memory_limit_text()) << c.name;
    }
}

TEST(Decode, DamagedFilesGiveFormatErrors) {
    TempDir dir;
    std::string jpeg = encode_jpeg(pattern_image(200, 150));
    std::string png = png_bytes(pattern_image(200, 150));
    struct Case { std::string name, bytes, format; };
    const Case cases[] = {
        {"cut.jpg", jpeg.substr(0, jpeg.size() / 2), "JPEG"},
        {"head.jpg", jpeg.substr(0, 3), "JPEG"},
        {"text.jpg", "hello, not a picture", "JPEG"},  // no signature: decoded as JPEG by its extension
        {"cut.png", png.substr(0, png.size() / 2), "PNG"},
        {"empty.png", "", "PNG"},
        {"cut.gif", "GIF89a\x10\0", "GIF"},
        {"bad.webp", "RIFF\x10\0\0\0WEBPVP8 \x04\0\0\0abcd", "WebP"},
        {"bad.tif", "II*\0\x08\0\0\0\x01\0", "TIFF"},
        {"bad.qoi", "qoif\0\0\0\x02\0\0\0\x02\x03\0", "QOI"},
    };
    for (const Case& c : cases) {
        write_file(dir / c.name, c.bytes);
        Result<Image> image = open_image(dir / c.name);
        ASSERT_FALSE(image) << c.name;
        // Only the prefix is fixed; what follows the format name depends on where the decoder
        // stopped.
        EXPECT_TRUE(image.error().starts_with("Format error decoding " + c.format)) << c.name << ": " << image.error();
    }
}

TEST(Decode, ProgressiveJpegsDecodeButNotWithThousandsOfScans) {
    TempDir dir;
    std::string jpeg = libjpeg_file(64, 48, JCS_GRAYSCALE, JpegScans::Progressive);
    write_file(dir / "progressive.jpg", jpeg);
    Result<Image> image = open_image(dir / "progressive.jpg");
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->layout, PixelLayout::Grey8);
    // The scan that refines the DC coefficients repeated 1500 times: a file that is small but costs a
    // pass per scan. Each repeat reads one bit a block whatever came before, so its data never runs short.
    std::size_t dc_refinement = jpeg.find("\xFF\xDA");
    while (dc_refinement != std::string::npos && jpeg.substr(dc_refinement + 7, 3) != std::string("\0\0\x10", 3))
        dc_refinement = jpeg.find("\xFF\xDA", dc_refinement + 2);
    ASSERT_NE(dc_refinement, std::string::npos);
    // Skips the marker and length, then walks to the next 0xFF that is not a stuffed 0xFF 0x00
    // pair, which ends the scan data.
    std::size_t scan_end = dc_refinement + 4;
    while (jpeg[scan_end] != '\xFF' || jpeg[scan_end + 1] == '\0') ++scan_end;
    // `bomb` keeps the file up to the end of that scan, and each of the 1500 copies repeats the
    // whole scan, header included.
    std::string scan = jpeg.substr(dc_refinement, scan_end - dc_refinement), bomb = jpeg.substr(0, scan_end);
    for (int i = 0; i < 1500; ++i) bomb += scan;
    // The end-of-image marker closes the file so the failure must come from the scan count and not
    // from a truncated stream.
    write_file(dir / "bomb.jpg", bomb + "\xFF\xD9");
    Result<Image> refused = open_image(dir / "bomb.jpg");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), format_error_text("JPEG", "too many scans"));
}

TEST(Decode, CmykJpegsComeOutAsRgb) {
    // libjpeg marks CMYK files as Adobe's, whose samples are stored inverted: 255, 0, 0, 255 is
    // no cyan, full magenta and yellow, no black, which is red.
    TempDir dir;
    write_file(dir / "print.jpg", libjpeg_file(16, 16, JCS_CMYK, JpegScans::Interleaved, {255, 0, 0, 255}));
    Result<Image> image = open_image(dir / "print.jpg");
    ASSERT_TRUE(image) << image.error();
    ASSERT_EQ(image->layout, PixelLayout::Rgb8);
    // The centre pixel, (8, 8), at 3 bytes a pixel. The margins leave room for lossy coding error.
    const std::uint8_t* p = image->pixels.get() + 3 * (8 * 16 + 8);
    EXPECT_GT(p[0], 245);
    EXPECT_LT(p[1], 10);
    EXPECT_LT(p[2], 10);
}

TEST(Decode, JpegLackingOnlyItsEndMarkerDecodes) {
    TempDir dir;
    std::string jpeg = encode_jpeg(pattern_image(200, 150));
    // Confirms the encoder ended with the end-of-image marker, so cutting 2 bytes removes exactly
    // it.
    ASSERT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
    write_file(dir / "no-end.jpg", jpeg.substr(0, jpeg.size() - 2));
    Result<Image> image = open_image(dir / "no-end.jpg");
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(FitSize(image->width, image->height), FitSize(200, 150));
}

TEST(Decode, UnreadableFilesGiveTheSystemsText) {
    TempDir dir;
    Result<Image> missing = open_image(dir / "gone.jpg");
    ASSERT_FALSE(missing);
    // A failed open must pass on the system's own message.
    EXPECT_EQ(missing.error(), std::strerror(ENOENT));
    // A directory under an image name must fail with the system's EISDIR text.
    std::filesystem::create_directories(dir / "folder.png");
    Result<Image> folder = open_image(dir / "folder.png");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), std::strerror(EISDIR));
}

// BMP, TGA and the binary maps are decoded by our own code: every layout ffmpeg writes must come out
// as ffmpeg's own decoder reads it back, sample for sample.
TEST(Decode, OwnDecodersAgreeWithFfmpegsReading) {
    TempDir dir;
    struct Case { std::string name; std::vector<std::string> ffmpeg; std::string raw; PixelLayout layout; };
    const Case cases[] = {
        {"bgr24.bmp", {"-pix_fmt", "bgr24"}, "rgb24", PixelLayout::Rgb8},
        {"bgra.bmp", {"-pix_fmt", "bgra"}, "rgba", PixelLayout::Rgba8},
        {"pal8.bmp", {"-pix_fmt", "pal8"}, "rgb24", PixelLayout::Rgb8},
        {"grey.bmp", {"-pix_fmt", "gray"}, "rgb24", PixelLayout::Rgb8},
        {"nibbles.bmp", {"-pix_fmt", "rgb4_byte"}, "rgb24", PixelLayout::Rgb8},
        {"bits.bmp", {"-pix_fmt", "monob"}, "rgb24", PixelLayout::Rgb8},
        {"555.bmp", {"-pix_fmt", "rgb555le"}, "rgb24", PixelLayout::Rgb8},
        {"565.bmp", {"-pix_fmt", "rgb565le"}, "rgb24", PixelLayout::Rgb8},
        {"bgr24.tga", {"-pix_fmt", "bgr24", "-rle", "0"}, "rgb24", PixelLayout::Rgb8},
        {"runs.tga", {"-pix_fmt", "bgr24", "-rle", "1"}, "rgb24", PixelLayout::Rgb8},
        {"bgra.tga", {"-pix_fmt", "bgra", "-rle", "1"}, "rgba", PixelLayout::Rgba8},
        {"grey.tga", {"-pix_fmt", "gray", "-rle", "1"}, "gray", PixelLayout::Grey8},
        {"pal8.tga", {"-pix_fmt", "pal8", "-rle", "0"}, "rgb24", PixelLayout::Rgb8},
        {"pal8runs.tga", {"-pix_fmt", "pal8", "-rle", "1"}, "rgb24", PixelLayout::Rgb8},
        {"555.tga", {"-pix_fmt", "rgb555le", "-rle", "0"}, "rgb24", PixelLayout::Rgb8},
        {"rgb.ppm", {"-pix_fmt", "rgb24"}, "rgb24", PixelLayout::Rgb8},
        {"rgb48.ppm", {"-pix_fmt", "rgb48be"}, "rgb48le", PixelLayout::Rgb16},
        {"grey.pgm", {"-pix_fmt", "gray"}, "gray", PixelLayout::Grey8},
        {"grey16.pgm", {"-pix_fmt", "gray16be"}, "gray16le", PixelLayout::Grey16},
    };
    for (const Case& c : cases) {
        // 37 × 29 leaves rows that do not fill whole words. A 24-bit BMP row of 111 bytes, for
        // example, is padded to 112, so padding handling is checked.
        ASSERT_TRUE(ffmpeg_picture(dir / c.name, 37, 29, c.ffmpeg)) << c.name;
        fs::path raw = dir / (c.name + ".raw");
        // ffmpeg decodes its own file into raw samples in the layout the decoder is expected to
        // produce. For 16-bit layouts the expected bytes are little-endian samples, and the byte
        // comparison below holds the decoder to that order.
        ASSERT_TRUE(run({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", (dir / c.name).string(), "-f",
                         "rawvideo", "-pix_fmt", c.raw, raw.string()}))
            << c.name;
        // The binary maps are reached by their signature, under an extension we take.
        fs::path ours = dir / (c.name + (c.name.ends_with("pm") ? ".png" : ""));
        if (ours != dir / c.name) fs::copy_file(dir / c.name, ours);
        Result<Image> image = open_image(ours);
        ASSERT_TRUE(image) << c.name << ": " << image.error();
        EXPECT_EQ(image->layout, c.layout) << c.name;
        // Compares the whole pixel buffer, byte_size bytes, with ffmpeg's raw output.
        std::string pixels(reinterpret_cast<const char*>(image->pixels.get()), image->byte_size());
        EXPECT_TRUE(pixels == read_file(raw)) << c.name;
    }
}

TEST(Decode, RadianceScanlinesPackedAndFlatGiveTheirValues) {
    TempDir dir;
    // Width 16 exercises the run-length scanlines, and width 4 the flat pixels written below 8.
    for (std::uint32_t width : {16u, 4u}) {  // run-length packed from 8 pixels wide, flat below
        SCOPED_TRACE(width);
        write_file(dir / "sky.tif", radiance_file(width, 3));
        Result<Image> image = open_image(dir / "sky.tif");
        ASSERT_TRUE(image) << image.error();
        ASSERT_EQ(image->layout, PixelLayout::RgbF32);
        ASSERT_EQ(FitSize(image->width, image->height), FitSize(width, 3));
        const auto* samples = reinterpret_cast<const float*>(image->pixels.get());
        for (std::uint32_t y = 0; y < 3; ++y)
            for (std::uint32_t x = 0; x < width; ++x) {
                std::array<std::uint8_t, 4> rgbe = radiance_pixel(x, y, width);
                // For example, x = 0 and y = 0 give red 200 with exponent 128 + 0, so 200 ·
                // 2^(128−136) = 0.78125. The comparison is exact, so the decoder must give these
                // very values.
                for (int c = 0; c < 3; ++c)  // mantissa × 2^(exponent − 128 − 8)
                    EXPECT_EQ(samples[(y * width + x) * 3 + c], std::ldexp(float(rgbe[c]), rgbe[3] - 136)) << x << "," << y;
            }
    }
}
