// A JPEG of several scans decodes to exactly the picture that the same coefficients give in one
// sequential scan, at full size and fitted, for every sampling and colour kind: its coefficients, which
// a large file keeps compact until the last scan is read, come back exactly as the scans wrote them.
#include <gtest/gtest.h>

#include <cstring>

#include "image/fixtures.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

// Large enough that every file's coefficients are kept compact; sizes that are not a multiple of the
// blocks leave the last row and column of blocks part empty.
constexpr std::uint32_t WIDTH = 2901, HEIGHT = 1503;

// The coefficients of `jpeg` written again by libjpeg: as a progressive file, or as one sequential scan.
std::string rewritten(const std::string& jpeg, bool progressive) {
    jpeg_decompress_struct in{};
    jpeg_error_mgr in_errors{};
    in.err = jpeg_std_error(&in_errors);
    jpeg_create_decompress(&in);
    jpeg_mem_src(&in, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
    jpeg_read_header(&in, TRUE);
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&in);
    jpeg_compress_struct out{};
    jpeg_error_mgr out_errors{};
    out.err = jpeg_std_error(&out_errors);
    jpeg_create_compress(&out);
    unsigned char* bytes = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&out, &bytes, &size);
    jpeg_copy_critical_parameters(&in, &out);
    if (progressive) jpeg_simple_progression(&out);
    jpeg_write_coefficients(&out, coefficients);
    jpeg_finish_compress(&out);
    jpeg_destroy_compress(&out);
    jpeg_finish_decompress(&in);
    jpeg_destroy_decompress(&in);
    std::string result(reinterpret_cast<char*>(bytes), size);
    std::free(bytes);
    return result;
}

std::string ffmpeg_jpeg(const fs::path& dir, const std::string& pixel_format) {
    const fs::path path = dir / ("source-" + pixel_format + ".jpg");
    if (!ffmpeg_picture(path, WIDTH, HEIGHT, {"-pix_fmt", pixel_format, "-q:v", "2"})) return {};
    return read_file(path);
}

bool same_pixels(const Image& a, const Image& b) {
    if (a.width != b.width || a.height != b.height || a.layout != b.layout) return false;
    const std::size_t bytes = std::size_t{a.width} * a.height * channels_of(a.layout) * sample_bytes_of(a.layout);
    return std::memcmp(a.pixels.get(), b.pixels.get(), bytes) == 0;
}

}  // namespace

TEST(JpegScans, SeveralScansGiveThePictureOfOneScan) {
    TempDir dir;
    const struct {
        const char* name;
        std::string source;
    } sources[] = {
        {"4:4:4", ffmpeg_jpeg(dir.path(), "yuvj444p")},
        {"4:2:0", ffmpeg_jpeg(dir.path(), "yuvj420p")},
        {"4:2:2", ffmpeg_jpeg(dir.path(), "yuvj422p")},
        {"grey", libjpeg_file(WIDTH, HEIGHT, JCS_GRAYSCALE, JpegScans::Interleaved)},
        {"cmyk", libjpeg_file(WIDTH, HEIGHT, JCS_CMYK, JpegScans::Interleaved, {10, 200, 90, 30})},
    };
    for (const auto& source : sources) {
        SCOPED_TRACE(source.name);
        ASSERT_FALSE(source.source.empty());
        write_file(dir / "progressive.jpg", rewritten(source.source, true));
        write_file(dir / "sequential.jpg", rewritten(source.source, false));
        for (std::uint32_t fit_side : {0u, 2560u, 1000u, 512u, 200u}) {
            SCOPED_TRACE(fit_side);
            Result<Image> progressive = open_image(dir / "progressive.jpg", {fit_side});
            Result<Image> sequential = open_image(dir / "sequential.jpg", {fit_side});
            ASSERT_TRUE(progressive) << progressive.error();
            ASSERT_TRUE(sequential) << sequential.error();
            EXPECT_TRUE(same_pixels(*progressive, *sequential));
        }
    }
}
