// PNG through libpng's reading API: samples as stored (8 or 16 bits), palettes and transparency
// chunks expanded to RGB(A), low bit depths to 8 bits, no gamma or colour conversion. Rows go to the
// sink one at a time as they are inflated; an interlaced (Adam7) image only takes shape with its last
// pass, so it is read whole into the sink's room for every row. libpng reports errors by a jump out of
// its calls: the state it may touch lives in one job record outside the function that sets the jump,
// and nothing with a destructor is live across it.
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
    explicit PngJob(const ByteSource& source, RowSink& sink) : reader(source), sink(sink) {}
    SourceReader reader;
    RowSink& sink;
    char message[256] = {};
    bool over_limit = false;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::uint32_t height = 0;
    std::size_t row_bytes = 0;
    std::vector<png_bytep> rows;  // an interlaced image's rows
};

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
    auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
    std::snprintf(job->message, sizeof job->message, "%s", message ? message : "");
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_bytes(png_structp png, png_bytep out, png_size_t wanted) {
    auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
    if (job->reader.read(out, wanted) != wanted) png_error(png, PAST_END_TEXT);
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
    std::size_t pixel_bytes = channels_of(layout) * sample_bytes_of(layout);
    if (over_memory_limit(width, height, pixel_bytes)) return false;
    if (png_get_rowbytes(png, info) != pixel_bytes * width) png_error(png, ROW_LAYOUT_TEXT);
    job.height = height;
    job.row_bytes = pixel_bytes * width;
    job.sink.begin(width, height, layout);
    return true;
}

void read_interlaced(PngJob& job) {
    png_bytep first = job.sink.room(job.height);
    job.rows.resize(job.height);
    for (std::uint32_t y = 0; y < job.height; ++y) job.rows[y] = first + job.row_bytes * y;
    png_read_image(job.png, job.rows.data());
    job.sink.commit(job.height);
}

void read_rows(PngJob& job) {
    for (std::uint32_t y = 0; y < job.height; ++y) {
        png_read_row(job.png, job.sink.room(1), nullptr);
        job.sink.commit(1);
    }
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
    // Some writers declare a smaller zlib window than their data reaches back into; zlib then refuses
    // the data as reaching too far, where every common reader shows the picture. The largest window
    // takes every sound stream, and damaged data still fails on its own faults.
    png_set_option(job.png, PNG_MAXIMUM_INFLATE_WINDOW, PNG_OPTION_ON);
    png_set_chunk_malloc_max(job.png, DECODE_MEMORY_LIMIT);
    if (!read_header(job)) {
        job.over_limit = true;
        png_destroy_read_struct(&job.png, &job.info, nullptr);
        return false;
    }
    if (png_get_interlace_type(job.png, job.info) == PNG_INTERLACE_NONE)
        read_rows(job);
    else
        read_interlaced(job);
    png_destroy_read_struct(&job.png, &job.info, nullptr);
    return true;
}

}  // namespace

Result<void> decode_png(const ByteSource& source, RowSink& sink) {
    auto job = std::make_unique<PngJob>(source, sink);
    bool done = run(*job);
    if (done) return {};
    if (job->over_limit) return fail(memory_limit_text());
    if (!job->reader.os_error().empty()) return fail(job->reader.os_error());
    return fail(format_error_text(FORMAT, job->message[0] ? job->message : INVALID_HEADER_TEXT));
}

Result<Image> decode_png_image(Bytes bytes, MemoryTurn& turn) {
    ImageSink sink({}, turn);
    TRY(decode_png(MemorySource(bytes), sink));
    return sink.finish();
}

}  // namespace image_detail
