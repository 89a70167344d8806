// JPEG decoding through the libjpeg API (libjpeg-turbo), with DCT scaling when the caller only needs a
// fitted copy. libjpeg reports errors by a jump out of its calls: all state it may touch lives in one
// job record outside the function that sets the jump, and nothing with a destructor is live across it.
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

#include "image/decoders.h"
#include "image/image.h"

namespace {

constexpr const char* FORMAT = image_detail::JPEG_NAME;
// Progressive and multi-scan images keep coefficient buffers besides the pixels; libjpeg fails with
// its own out-of-memory text instead of growing past this.
constexpr long MAX_LIBJPEG_MEMORY = static_cast<long>(image_detail::DECODE_MEMORY_LIMIT);
constexpr unsigned ROWS_PER_READ = 16;
// Progressive files have about ten scans; a crafted one can hold thousands of tiny scans that each cost
// a pass over the whole coefficient buffer.
constexpr int MAX_SCANS = 1000;
constexpr const char* TOO_MANY_SCANS_TEXT = "too many scans";

struct JpegJob {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
    bool over_limit = false;
    bool hit_end = false;  // the decoder asked for bytes past the end of the data
    jpeg_source_mgr source{};
    jpeg_progress_mgr progress{};
    std::span<const std::uint8_t> bytes;
    DecodeHint hint;
    Image image;
};

JpegJob* job_of(j_common_ptr info) { return reinterpret_cast<JpegJob*>(info->client_data); }

[[noreturn]] void on_error(j_common_ptr info) {
    info->err->format_message(info, job_of(info)->message);
    std::longjmp(job_of(info)->jump, 1);
}

// Warnings are ignored, but for image data that ends early: libjpeg would pad the image with grey and
// call the truncated file a success. The decoder reads ahead, so reaching the end alone proves nothing
// (a file may lack only its end marker); it is the entropy decoder needing bits that are not there.
void on_message(j_common_ptr info, int level) {
    if (level < 0 && info->err->msg_code == JWRN_HIT_MARKER && job_of(info)->hit_end) on_error(info);
}

void watch_scans(j_common_ptr info) {
    auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
    if (decompress->is_decompressor && decompress->input_scan_number > MAX_SCANS) {
        std::snprintf(job_of(info)->message, JMSG_LENGTH_MAX, "%s", TOO_MANY_SCANS_TEXT);
        std::longjmp(job_of(info)->jump, 1);
    }
}

// The source: the bytes in memory, then an end-of-image marker for every further request.
void init_source(j_decompress_ptr) {}
void term_source(j_decompress_ptr) {}

boolean fill_input_buffer(j_decompress_ptr info) {
    static const JOCTET END_OF_IMAGE[2] = {0xFF, JPEG_EOI};
    job_of(reinterpret_cast<j_common_ptr>(info))->hit_end = true;
    info->src->next_input_byte = END_OF_IMAGE;
    info->src->bytes_in_buffer = 2;
    return TRUE;
}

void skip_input_data(j_decompress_ptr info, long count) {
    if (count <= 0) return;
    while (static_cast<std::size_t>(count) > info->src->bytes_in_buffer) {
        count -= static_cast<long>(info->src->bytes_in_buffer);
        fill_input_buffer(info);
    }
    info->src->next_input_byte += count;
    info->src->bytes_in_buffer -= static_cast<std::size_t>(count);
}

void use_memory_source(JpegJob& job) {
    job.source.init_source = init_source;
    job.source.fill_input_buffer = fill_input_buffer;
    job.source.skip_input_data = skip_input_data;
    job.source.resync_to_restart = jpeg_resync_to_restart;
    job.source.term_source = term_source;
    job.source.next_input_byte = job.bytes.data();
    job.source.bytes_in_buffer = job.bytes.size();
    job.info.src = &job.source;
}

// The smallest scale M/8 whose output covers the fitted size and fits to exactly the same size.
void choose_scale(jpeg_decompress_struct& info, std::uint32_t fit_side) {
    FitSize full{info.image_width, info.image_height};
    FitSize target = fit_size(full.width, full.height, fit_side);
    if (fit_side == 0 || target == full) return;
    for (unsigned m = 1; m < 8; ++m) {
        info.scale_num = m;
        info.scale_denom = 8;
        jpeg_calc_output_dimensions(&info);
        if (info.output_width >= target.width && info.output_height >= target.height &&
            fit_size(info.output_width, info.output_height, fit_side) == target)
            return;
    }
    info.scale_num = 1;
    info.scale_denom = 1;
}

// CMYK as Adobe writes it (inverted) or plain, to RGB.
void cmyk_row_to_rgb(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width, bool inverted) {
    for (std::uint32_t x = 0; x < width; ++x, in += 4, out += 3) {
        unsigned c = in[0], m = in[1], y = in[2], k = in[3];
        if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
        out[0] = static_cast<std::uint8_t>((c * k + 127) / 255);
        out[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
        out[2] = static_cast<std::uint8_t>((y * k + 127) / 255);
    }
}

void read_rows(JpegJob& job, bool cmyk) {
    jpeg_decompress_struct& info = job.info;
    std::uint8_t* base = job.image.pixels.get();
    std::size_t stride = job.image.row_bytes();
    if (cmyk) {
        JSAMPARRAY row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                                   info.output_width * 4, 1);
        while (info.output_scanline < info.output_height) {
            std::uint32_t y = info.output_scanline;
            if (jpeg_read_scanlines(&info, row, 1) != 1) break;
            cmyk_row_to_rgb(row[0], base + stride * y, info.output_width, info.saw_Adobe_marker);
        }
        return;
    }
    JSAMPROW rows[ROWS_PER_READ];
    while (info.output_scanline < info.output_height) {
        unsigned count = std::min(ROWS_PER_READ, info.output_height - info.output_scanline);
        for (unsigned i = 0; i < count; ++i) rows[i] = base + stride * (info.output_scanline + i);
        if (jpeg_read_scanlines(&info, rows, count) == 0) break;
    }
}

// A file of several scans whose data ran out was cut between two of them unless every coefficient has
// had its last refinement: libjpeg takes the end of the data for the end of the image and decodes the
// scans that came, with no warning. Sequential scans leave no such trace, so there running out is enough.
bool cut_between_scans(JpegJob& job) {
    jpeg_decompress_struct& info = job.info;
    if (!job.hit_end || !jpeg_has_multiple_scans(&info)) return false;
    if (!info.progressive_mode) return true;
    for (int component = 0; component < info.num_components; ++component)
        for (int k = 0; k < DCTSIZE2; ++k)
            if (info.coef_bits[component][k] != 0) return true;
    return false;
}

// Runs the decode; false when libjpeg failed (job.message says why) or the image is over the limit.
bool run(JpegJob& job) {
    jpeg_decompress_struct& info = job.info;
    info.err = jpeg_std_error(&job.errors);
    job.errors.error_exit = on_error;
    job.errors.emit_message = on_message;
    info.client_data = &job;
    if (setjmp(job.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    info.mem->max_memory_to_use = MAX_LIBJPEG_MEMORY;
    use_memory_source(job);
    job.progress.progress_monitor = watch_scans;
    info.progress = &job.progress;
    jpeg_read_header(&info, TRUE);
    bool grey = info.jpeg_color_space == JCS_GRAYSCALE;
    bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    if (image_detail::over_memory_limit(info.image_width, info.image_height, grey ? 1 : cmyk ? 4 : 3)) {
        job.over_limit = true;
        jpeg_destroy_decompress(&info);
        return false;
    }
    info.out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
    choose_scale(info, job.hint.fit_side);
    jpeg_start_decompress(&info);  // reads every scan of a multi-scan file
    if (cut_between_scans(job)) {
        std::snprintf(job.message, JMSG_LENGTH_MAX, "%s", image_detail::DATA_PAST_END_TEXT);
        jpeg_destroy_decompress(&info);
        return false;
    }
    job.image = make_image(info.output_width, info.output_height, grey ? PixelLayout::Grey8 : PixelLayout::Rgb8);
    read_rows(job, cmyk);
    // Every row is read; what follows the image data (its end marker) is not needed, so a file that
    // lacks only its end marker still decodes.
    jpeg_destroy_decompress(&info);
    return true;
}

}  // namespace

Result<Image> decode_jpeg(std::span<const std::uint8_t> bytes, DecodeHint hint) {
    auto job = std::make_unique<JpegJob>();
    job->bytes = bytes;
    job->hint = hint;
    if (run(*job)) return std::move(job->image);
    if (job->over_limit) return fail(memory_limit_text());
    return fail(format_error_text(FORMAT, job->message));
}
