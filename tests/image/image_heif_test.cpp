// HEIF photos on real files made here by libheif's encoder and by heif-enc: which files count as HEIF,
// the orientation boxes, the forms heif-enc writes, the memory limit and damaged files.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "image/fixtures.h"
#include "support/heic_fixtures.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

// An ftyp box of the major brand, a zero minor version and the compatible brands.
std::string ftyp(std::string_view major, std::string_view compatible) {
    return ByteWriter(ByteOrder::Big).u32(static_cast<std::uint32_t>(16 + compatible.size())).text("ftyp").text(major)
               .u32(0).text(compatible).bytes();
}

// The mean difference per sample between a decoded image and the raw RGB bytes ffmpeg reads from `source`.
double mean_difference(const Image& image, const fs::path& source, const TempDir& dir) {
    const fs::path raw = dir / (source.filename().string() + ".rgb");
    if (!run({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", source.string(), "-f", "rawvideo", "-pix_fmt",
              "rgb24", raw.string()}))
        return 255;
    const std::string expected = read_file(raw);
    if (image.layout != PixelLayout::Rgb8 || expected.size() != image.byte_size()) return 255;
    double sum = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        sum += std::abs(int{image.pixels[i]} - int{static_cast<std::uint8_t>(expected[i])});
    return sum / static_cast<double>(expected.size());
}

// The file with every ispe box (the stored size of an image item) claiming width × height.
std::string with_declared_size(std::string bytes, std::uint32_t width, std::uint32_t height) {
    for (std::size_t at = bytes.find("ispe"); at != std::string::npos; at = bytes.find("ispe", at + 4))
        bytes.replace(at + 8, 8, ByteWriter(ByteOrder::Big).u32(width).u32(height).bytes());
    return bytes;
}

}  // namespace

TEST(Heif, PhotosAreToldByTheirNameAndTheirBrands) {
    TempDir dir;
    ASSERT_TRUE(heic::write_heic(dir / "photo.heic", heic::quadrants(32, 32)));
    fs::copy_file(dir / "photo.heic", dir / "photo.heif");
    write_file(dir / "photo.jpg", encode_jpeg(pattern_image(32, 32)));
    ASSERT_TRUE(heic::heif_enc({(dir / "photo.jpg").string(), "-o", (dir / "encoded.heic").string()}));
    ASSERT_TRUE(heic::heif_enc({"-A", (dir / "photo.jpg").string(), "-o", (dir / "av1.heic").string()}));
    ASSERT_TRUE(ffmpeg_picture(dir / "clip.heic", 32, 32, {"-pix_fmt", "yuv420p", "-f", "mp4"}));
    write_file(dir / "bare.heif", ftyp("mif1", "mif1heic") + std::string(64, '\0'));
    write_file(dir / "sequence.heic", ftyp("msf1", "msf1iso8hevc") + std::string(64, '\0'));
    write_file(dir / "outside.heic", ftyp("isom", "") + "mif1" + std::string(64, '\0'));  // after the box's end
    write_file(dir / "short.heic", std::string("\0\0\0\x18" "ftypmif1", 12));
    write_file(dir / "empty.heic", "");
    const struct {
        const char* name;
        const char* ext;
        bool heif;
    } cases[] = {
        {"photo.heic", "heic", true},    {"photo.heif", "heif", true},     {"encoded.heic", "heic", true},
        {"bare.heif", "heif", true},     {"photo.heic", "jpg", false},     {"photo.heic", "HEIC", false},
        {"av1.heic", "heic", false},     {"clip.heic", "heic", false},     {"sequence.heic", "heic", false},
        {"outside.heic", "heic", false}, {"short.heic", "heic", false},    {"empty.heic", "heic", false},
        {"missing.heic", "heic", false}, {"photo.jpg", "heic", false},
    };
    for (const auto& c : cases) EXPECT_EQ(heif_photo(c.ext, dir / c.name), c.heif) << c.name << " as " << c.ext;
}

// The rotation and mirroring boxes turn the picture, in the EXIF numbering, also at odd sizes cropped
// from the coded picture by a grid or a crop box; an EXIF orientation alone (heif-enc copies a JPEG's)
// only repeats what such boxes say, so it turns nothing.
TEST(Heif, TurnedByTheFilesBoxesNotByExif) {
    TempDir dir;
    const char* upright[] = {"RGBW", "GRWB", "WBGR", "BWRG", "RBGW", "BRWG", "WGBR", "GWRB"};
    for (std::uint32_t orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        const fs::path path = dir / ("turned" + std::to_string(orientation) + ".heic");
        ASSERT_TRUE(heic::write_heic(path, heic::quadrants(47, 33), {orientation, orientation % 2 == 0}));
        Result<Image> image = open_heif(path);
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(FitSize(image->width, image->height), orientation >= 5 ? FitSize(33, 47) : FitSize(47, 33));
        EXPECT_EQ(heic::corners(*image), upright[orientation - 1]);
    }
    write_file(dir / "turned.jpg", with_exif(encode_jpeg(heic::quadrants(48, 32)), 6));
    ASSERT_TRUE(heic::heif_enc({(dir / "turned.jpg").string(), "-o", (dir / "exif.heic").string()}));
    ASSERT_EQ(exif_orientation(dir / "exif.heic"), 6u);
    Result<Image> image = open_heif(dir / "exif.heic");
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(heic::corners(*image), "RGBW");
}

// What heif-enc makes of ffmpeg's pictures: a grid cropping the coded picture, alpha, 10-bit samples,
// a JPEG's own YCbCr. Each comes out at its size in 8-bit RGB, close to the source: two lossy steps on a
// small busy test picture stay below a mean of 12 per sample, a wrong colour conversion goes far above.
TEST(Heif, FormsHeifEncWritesDecodeCloseToTheirSource) {
    TempDir dir;
    const struct {
        const char* name;
        std::uint32_t width, height;
        std::vector<std::string> ffmpeg, heif_enc;
    } cases[] = {
        {"plain.png", 64, 48, {"-pix_fmt", "rgb24"}, {}},
        {"alpha.png", 40, 30, {"-vf", "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='X*6'"}, {}},
        {"deep.png", 40, 30, {"-pix_fmt", "rgb48be"}, {"-b", "10"}},
        {"photo.jpg", 40, 30, {"-q:v", "2"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ffmpeg_picture(dir / c.name, c.width, c.height, c.ffmpeg));
        std::vector<std::string> args = c.heif_enc;
        args.insert(args.end(), {"-q", "95", (dir / c.name).string(), "-o", (dir / (std::string(c.name) + ".heic")).string()});
        ASSERT_TRUE(heic::heif_enc(args));
        Result<Image> image = open_heif(dir / (std::string(c.name) + ".heic"));
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(FitSize(image->width, image->height), FitSize(c.width, c.height));
        EXPECT_EQ(image->layout, PixelLayout::Rgb8);
        EXPECT_LT(mean_difference(*image, dir / c.name, dir), 12.0);
    }
}

TEST(Heif, DeclaredSizesOverTheMemoryLimitFailBeforeDecoding) {
    TempDir dir;
    ASSERT_TRUE(heic::write_heic(dir / "small.heic", heic::quadrants(64, 64), {.crop_by_grid = false}));
    const std::string small = read_file(dir / "small.heic");
    const struct {
        const char* name;
        std::uint32_t width, height;
    } cases[] = {
        {"square.heic", 20000, 20000},  // 1.2 GB of RGB
        {"long.heic", 40000, 64},       // beyond libheif's own limit on a side
    };
    for (const auto& c : cases) {
        write_file(dir / c.name, with_declared_size(small, c.width, c.height));
        Result<Image> image = open_heif(dir / c.name);
        ASSERT_FALSE(image) << c.name;
        EXPECT_EQ(image.error(), memory_limit_text()) << c.name;
    }
}

TEST(Heif, DamagedAndUnreadableFiles) {
    TempDir dir;
    write_file(dir / "empty.heic", "");
    write_file(dir / "text.heic", "hello, not a picture at all");
    write_file(dir / "no-meta.heic", ftyp("heic", "mif1heic") + std::string(64, '\0'));
    fs::create_directories(dir / "folder.heic");
    for (const char* name : {"iden-of-no-image.heic", "iden-of-no-image-long-ref.heic", "iden-of-no-image-short-ref.heic",
                             "iden-of-no-image-named-twice.heic", "iden-of-no-image-named-first-by-an-old-entry.heic",
                             "iden-of-no-image-second-list.heic"})
        fs::copy_file(fs::path(TARNWICK_SOURCE_DIR) / "tests/fuzz/seeds" / name, dir / name);
    const struct {
        const char* name;
        std::string error;
    } cases[] = {
        {"empty.heic", "Format error decoding HEIF: file is empty"},
        {"text.heic", "Format error decoding HEIF: Invalid input: No 'ftyp' box"},
        {"no-meta.heic", "Format error decoding HEIF: Invalid input: No 'meta' box"},
        {"missing.heic", std::strerror(ENOENT)},
        {"folder.heic", std::strerror(EISDIR)},
        // An identity image whose source item is of no image type: libheif alone stops the process.
        {"iden-of-no-image.heic", "Format error decoding HEIF: a derived image refers to an item that is no image"},
        // The same, its reference box claiming more bytes than its parent holds.
        {"iden-of-no-image-long-ref.heic", "Format error decoding HEIF: a derived image refers to an item that is no image"},
        // libheif reads a reference's ids after its header whatever size the header declares (here only
        // the header's own), takes the first entry of an item named twice (also one of the old
        // versions, which name no type) and the first item list of two; each file names its source as
        // no image in the way libheif reads it.
        {"iden-of-no-image-short-ref.heic", "Format error decoding HEIF: a derived image refers to an item that is no image"},
        {"iden-of-no-image-named-twice.heic", "Format error decoding HEIF: a derived image refers to an item that is no image"},
        {"iden-of-no-image-named-first-by-an-old-entry.heic", "Format error decoding HEIF: a derived image refers to an item that is no image"},
        {"iden-of-no-image-second-list.heic", "Format error decoding HEIF: a derived image refers to an item that is no image"},
    };
    for (const auto& c : cases) {
        Result<Image> image = open_heif(dir / c.name);
        ASSERT_FALSE(image) << c.name;
        EXPECT_EQ(image.error(), c.error) << c.name;
    }
}
