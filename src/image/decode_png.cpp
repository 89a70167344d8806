// PNG through libpng's reading API: samples as stored (8 or 16 bits), palettes and transparency
// chunks expanded to RGB(A), low bit depths to 8 bits, no gamma or colour conversion. libpng reports
// errors by a jump out of its calls: the state it may touch lives in one job record outside the
// function that sets the jump, and nothing with a destructor is live across it.
#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <png.h>

#include "image/decoders.h"

namespace image_detail {

namespace {

constexpr const char* FORMAT = PNG_NAME;
constexpr const char* PAST_END_TEXT = "read beyond end of data";
constexpr const char* ROW_LAYOUT_TEXT = "unexpected row layout";

struct PngJob {
    Bytes bytes;
    std::size_t at = 0;
    char message[256] = {};
    bool over_limit = false;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<png_bytep> rows;
    Image image;
};

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
    auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
    std::snprintf(job->message, sizeof job->message, "%s", message ? message : "");
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_bytes(png_structp png, png_bytep out, png_size_t wanted) {
    auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
    if (wanted > job->bytes.size() - job->at) png_error(png, PAST_END_TEXT);
    std::memcpy(out, job->bytes.data() + job->at, wanted);
    job->at += wanted;
}

PixelLayout layout_of(int colour_type, int depth) {
    bool wide = depth == 16;
    switch (colour_type) {
        case PNG_COLOR_TYPE_GRAY: return wide ? PixelLayout::Grey16 : PixelLayout::Grey8;
        case PNG_COLOR_TYPE_GRAY_ALPHA: return wide ? PixelLayout::GreyAlpha16 : PixelLayout::GreyAlpha8;
        case PNG_COLOR_TYPE_RGB: return wide ? PixelLayout::Rgb16 : PixelLayout::Rgb8;
        default: return wide ? PixelLayout::Rgba16 : PixelLayout::Rgba8;
    }
}

// Sets the expansions and reads the header after them; false when the image is over the limit.
bool read_header(PngJob& job) {
    png_structp png = job.png;
    png_infop info = job.info;
    png_read_info(png, info);
    int colour_type = png_get_color_type(png, info), depth = png_get_bit_depth(png, info);
    if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour_type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    std::uint32_t width = png_get_image_width(png, info), height = png_get_image_height(png, info);
    PixelLayout layout = layout_of(png_get_color_type(png, info), png_get_bit_depth(png, info));
    if (over_memory_limit(width, height, channels_of(layout) * sample_bytes_of(layout))) return false;
    job.image = make_image(width, height, layout);
    if (png_get_rowbytes(png, info) != job.image.row_bytes()) png_error(png, ROW_LAYOUT_TEXT);
    return true;
}

// Runs the decode; false when libpng failed (job.message says why) or the image is over the limit.
bool run(PngJob& job) {
    job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, on_error, on_warning);
    if (!job.png) return false;
    job.info = png_create_info_struct(job.png);
    if (!job.info || setjmp(png_jmpbuf(job.png))) {
        png_destroy_read_struct(&job.png, &job.info, nullptr);
        return false;
    }
    png_set_read_fn(job.png, &job, read_bytes);
    // The memory limit decides, not libpng's default cap of one million pixels a side.
    png_set_user_limits(job.png, 0x7fffffff, 0x7fffffff);
    png_set_chunk_malloc_max(job.png, DECODE_MEMORY_LIMIT);
    if (!read_header(job)) {
        job.over_limit = true;
        png_destroy_read_struct(&job.png, &job.info, nullptr);
        return false;
    }
    job.rows.resize(job.image.height);
    for (std::uint32_t y = 0; y < job.image.height; ++y) job.rows[y] = job.image.pixels.get() + job.image.row_bytes() * y;
    png_read_image(job.png, job.rows.data());
    png_destroy_read_struct(&job.png, &job.info, nullptr);
    return true;
}

}  // namespace

Result<Image> decode_png(Bytes bytes) {
    auto job = std::make_unique<PngJob>();
    job->bytes = bytes;
    bool done = run(*job);
    if (done) return std::move(job->image);
    if (job->over_limit) return fail(memory_limit_text());
    return fail(format_error_text(FORMAT, job->message[0] ? job->message : INVALID_HEADER_TEXT));
}

}  // namespace image_detail
