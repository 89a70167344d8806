// Fitted decodes, which average rows as the decoder hands them over and turn them on the way, against
// the whole image turned and then shrunk: the same pixels, byte for byte, for every layout, palette,
// interlacing, strip and tile arrangement and orientation; and cut files fail alike on both paths.
#include <gtest/gtest.h>

#include "image/fixtures.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

// The alpha channel varies across the picture, so averaging it is seen.
const std::string VARYING_ALPHA = "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='mod(X*7+Y*3,256)'";

// A picture kind: ffmpeg's output options, or a vips conversion of an RGBA PNG (vips writes what
// ffmpeg cannot: interlaced PNGs and tiled TIFFs).
struct Kind {
    std::string name;
    std::vector<std::string> ffmpeg;
    std::string vips_target;  // the output file's options for `vips copy`, empty for ffmpeg's own file
};

const Kind KINDS[] = {
    {"rgb.png", {"-pix_fmt", "rgb24"}, ""},
    {"rgba.png", {"-vf", VARYING_ALPHA, "-pix_fmt", "rgba"}, ""},
    {"rgb16.png", {"-pix_fmt", "rgb48be"}, ""},
    {"rgba16.png", {"-vf", VARYING_ALPHA, "-pix_fmt", "rgba64be"}, ""},
    {"grey.png", {"-pix_fmt", "gray"}, ""},
    {"grey16.png", {"-pix_fmt", "gray16be"}, ""},
    {"greyalpha.png", {"-vf", VARYING_ALPHA, "-pix_fmt", "ya8"}, ""},
    {"greyalpha16.png", {"-vf", VARYING_ALPHA, "-pix_fmt", "ya16be"}, ""},
    {"bits.png", {"-pix_fmt", "monob"}, ""},
    {"palette.png", {"-pix_fmt", "pal8"}, ""},
    {"interlaced.png", {"-vf", VARYING_ALPHA, "-pix_fmt", "rgba"}, "[interlace]"},
    {"strips.tif", {"-pix_fmt", "rgb24"}, ""},
    {"deflate.tif", {"-vf", VARYING_ALPHA, "-pix_fmt", "rgba", "-compression_algo", "deflate"}, ""},
    {"deep.tif", {"-pix_fmt", "rgb48le"}, ""},
    {"grey.tif", {"-pix_fmt", "gray"}, ""},
    {"tiles.tif", {"-vf", VARYING_ALPHA, "-pix_fmt", "rgba"}, "[tile,tile-width=64,tile-height=48]"},
    {"lossy.webp", {"-c:v", "libwebp"}, ""},
    {"lossless.webp", {"-vf", VARYING_ALPHA, "-c:v", "libwebp", "-lossless", "1", "-pix_fmt", "bgra"}, ""},
    {"alpha.webp", {"-vf", VARYING_ALPHA, "-c:v", "libwebp", "-pix_fmt", "yuva420p"}, ""},
};

// Makes the picture of `kind` at width × height in `dir`; its path, or empty when a tool failed.
fs::path make_picture(const fs::path& dir, const Kind& kind, std::uint32_t width, std::uint32_t height) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const fs::path path = dir / (size + kind.name);
    if (kind.vips_target.empty()) return ffmpeg_picture(path, width, height, kind.ffmpeg) ? path : fs::path();
    const fs::path source = dir / (size + kind.name + ".source.png");
    if (!ffmpeg_picture(source, width, height, kind.ffmpeg)) return {};
    return run({"vips", "copy", source.string(), path.string() + kind.vips_target}) ? path : fs::path();
}

std::string pixels_of(const Image& image) {
    return std::string(reinterpret_cast<const char*>(image.pixels.get()), image.byte_size());
}

// What save_jpeg would be handed from the whole image: turned upright, then shrunk when over `side`.
Image whole_then_fitted(Image whole, std::uint32_t orientation, std::uint32_t side) {
    Image upright = orient_image(std::move(whole), orientation);
    return shrink_image(upright, fit_size(upright.width, upright.height, side));
}

std::string extension_of(const fs::path& path) { return path.extension().string().substr(1); }

// A PNG with an eXIf chunk holding `orientation` right after its header chunk.
std::string png_with_orientation(const std::string& png, std::uint32_t orientation) {
    const std::string tiff = exif_tiff(orientation, ByteOrder::Big);
    ByteWriter chunk(ByteOrder::Big);
    chunk.u32(static_cast<std::uint32_t>(tiff.size())).text("eXIf").text(tiff).u32(0);
    const std::size_t after_header = 8 + 8 + 13 + 4;
    return png.substr(0, after_header) + chunk.bytes() + png.substr(after_header);
}

}  // namespace

TEST(Streaming, FittedDecodesEqualTheWholeImageTurnedAndShrunk) {
    TempDir dir;
    // Landscape, portrait and a thin strip; fitted into 256 and into 50 (spans of uneven widths), and
    // into a side the picture already fits, which leaves it whole but turned.
    const FitSize sizes[] = {{307, 211}, {211, 307}, {530, 5}};
    const std::uint32_t sides[] = {256, 50, 2560};
    for (const Kind& kind : KINDS) {
        for (FitSize size : sizes) {
            const fs::path path = make_picture(dir.path(), kind, size.width, size.height);
            ASSERT_FALSE(path.empty()) << kind.name;
            const std::string bytes = read_file(path);
            Result<Image> whole = decode_image(as_bytes(bytes), extension_of(path));
            ASSERT_TRUE(whole) << path << ": " << whole.error();
            for (std::uint32_t side : sides) {
                for (std::uint32_t orientation = 1; orientation <= 8; ++orientation) {
                    Image copy = make_image(whole->width, whole->height, whole->layout);
                    std::copy_n(whole->pixels.get(), whole->byte_size(), copy.pixels.get());
                    const Image want = whole_then_fitted(std::move(copy), orientation, side);
                    Result<Image> got = decode_image(as_bytes(bytes), extension_of(path), {side, orientation});
                    ASSERT_TRUE(got) << path << ": " << got.error();
                    const std::string where = path.filename().string() + " into " + std::to_string(side) +
                                              ", orientation " + std::to_string(orientation);
                    EXPECT_EQ(FitSize(got->width, got->height), FitSize(want.width, want.height)) << where;
                    EXPECT_EQ(got->layout, want.layout) << where;
                    EXPECT_TRUE(pixels_of(*got) == pixels_of(want)) << where;
                }
            }
        }
    }
}

TEST(Streaming, OpenImageTurnsByTheFilesOwnOrientation) {
    TempDir dir;
    const fs::path plain = make_picture(dir.path(), KINDS[1], 613, 419);
    ASSERT_FALSE(plain.empty());
    for (std::uint32_t orientation : {3u, 6u, 8u}) {
        const fs::path turned = dir / ("turned" + std::to_string(orientation) + ".png");
        write_file(turned, png_with_orientation(read_file(plain), orientation));
        Result<Image> whole = open_image(turned);
        Result<Image> fitted = open_image(turned, {512});
        ASSERT_TRUE(whole && fitted) << orientation;
        const Image want = shrink_image(*whole, fit_size(whole->width, whole->height, 512));
        EXPECT_EQ(FitSize(fitted->width, fitted->height), orientation == 3 ? FitSize(512, 350) : FitSize(350, 512));
        EXPECT_TRUE(pixels_of(*fitted) == pixels_of(want)) << orientation;
    }
}

TEST(Streaming, CutFilesFailAlikeWhenFitted) {
    TempDir dir;
    for (const Kind& kind : KINDS) {
        const fs::path path = make_picture(dir.path(), kind, 613, 419);
        ASSERT_FALSE(path.empty()) << kind.name;
        const std::string bytes = read_file(path);
        for (std::size_t keep : {bytes.size() / 2, bytes.size() - 20}) {
            const fs::path cut = dir / ("cut" + std::to_string(keep) + kind.name);
            write_file(cut, bytes.substr(0, keep));
            Result<Image> whole = open_image(cut);
            Result<Image> fitted = open_image(cut, {100});
            ASSERT_EQ(bool(whole), bool(fitted)) << cut;
            if (!whole) {
                EXPECT_EQ(fitted.error(), whole.error()) << cut;
            }
        }
    }
}
