// JPEG decoding through the libjpeg API (libjpeg-turbo), with DCT scaling when the caller only needs a
// fitted copy; the input is read as the decoder asks for it and the rows go to the sink as they come.
// libjpeg reports errors by a jump out of its calls: all state it may touch lives in one job record
// outside the function that sets the jump, and nothing with a destructor is live across it.
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

#include "image/decoders.h"
#include "image/image.h"
#include "image/jpeg_blocks.h"

namespace {

using image_detail::RowSink;
using image_detail::SourceReader;

constexpr const char* FORMAT = image_detail::JPEG_NAME;
// Progressive and multi-scan images keep coefficient buffers besides the pixels; libjpeg fails with
// its own out-of-memory text instead of growing past this.
constexpr long MAX_LIBJPEG_MEMORY = static_cast<long>(image_detail::DECODE_MEMORY_LIMIT);
constexpr unsigned ROWS_PER_READ = 16;
// Progressive files have about ten scans; a crafted one can hold thousands of tiny scans that each cost
// a pass over the whole coefficient buffer.
constexpr int MAX_SCANS = 1000;
constexpr const char* TOO_MANY_SCANS_TEXT = "too many scans";
// A multi-scan file's coefficients are kept compact from this size up; below it libjpeg keeps them
// whole, which is faster and passes the budget anyway. Arrays that libjpeg would refuse to hold whole
// (its limit, less room for its other buffers) stay with libjpeg, so that such a file fails as before.
constexpr std::uint64_t COMPACT_FROM = image_detail::SMALL_DECODE_BYTES;
constexpr std::uint64_t LIBJPEG_OTHER_BUFFERS = std::uint64_t{16} << 20;

struct JpegJob {
    JpegJob(const ByteSource& source, DecodeHint hint, RowSink& sink)
        : reader(source), hint(hint), sink(sink), blocks(sink) {}
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
    bool over_limit = false;
    bool scanned[MAX_COMPONENTS] = {};  // components that a scan has carried so far
    jpeg_source_mgr source{};
    jpeg_progress_mgr progress{};
    SourceReader reader;
    DecodeHint hint;
    RowSink& sink;
    image_detail::CompactBlocks blocks;
};

JpegJob* job_of(j_common_ptr info) { return reinterpret_cast<JpegJob*>(info->client_data); }

[[noreturn]] void on_error(j_common_ptr info) {
    info->err->format_message(info, job_of(info)->message);
    std::longjmp(job_of(info)->jump, 1);
}

// Warnings are ignored, but for image data that ends early: the entropy decoder needing bits where a
// marker stands, be it the end marker our source adds past the data or one in the file that comes too
// soon (a cut file closed with an end marker, a frame that declares more rows than its data holds).
// libjpeg would fill the rest of the image with grey and call it a success. It warns only for bits it
// needs, never for reading ahead, so a file that lacks only its end marker still decodes.
void on_message(j_common_ptr info, int level) {
    if (level < 0 && info->err->msg_code == JWRN_HIT_MARKER) on_error(info);
}

// Called before each step of reading a multi-scan file, with the scan being read set up.
void watch_scans(j_common_ptr info) {
    auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
    if (!decompress->is_decompressor) return;
    if (decompress->input_scan_number > MAX_SCANS) {
        std::snprintf(job_of(info)->message, JMSG_LENGTH_MAX, "%s", TOO_MANY_SCANS_TEXT);
        std::longjmp(job_of(info)->jump, 1);
    }
    for (int i = 0; i < decompress->comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i) {
        const int component = decompress->cur_comp_info[i]->component_index;
        if (component >= 0 && component < MAX_COMPONENTS) job_of(info)->scanned[component] = true;
    }
}

// The source: the file's bytes a buffer at a time, then an end-of-image marker for every further request.
void init_source(j_decompress_ptr) {}
void term_source(j_decompress_ptr) {}

boolean fill_input_buffer(j_decompress_ptr info) {
    static const JOCTET END_OF_IMAGE[2] = {0xFF, JPEG_EOI};
    JpegJob* job = job_of(reinterpret_cast<j_common_ptr>(info));
    std::span<const std::uint8_t> chunk = job->reader.take_chunk();
    if (!chunk.empty()) {
        info->src->next_input_byte = chunk.data();
        info->src->bytes_in_buffer = chunk.size();
        return TRUE;
    }
    info->src->next_input_byte = END_OF_IMAGE;
    info->src->bytes_in_buffer = 2;
    return TRUE;
}

// Large segments (an embedded preview, ICC data) are passed over without being read.
void skip_input_data(j_decompress_ptr info, long count) {
    if (count <= 0) return;
    if (static_cast<std::size_t>(count) > info->src->bytes_in_buffer) {
        job_of(reinterpret_cast<j_common_ptr>(info))->reader.skip(count - info->src->bytes_in_buffer);
        info->src->bytes_in_buffer = 0;
        return;
    }
    info->src->next_input_byte += count;
    info->src->bytes_in_buffer -= static_cast<std::size_t>(count);
}

void use_reader_source(JpegJob& job) {
    job.source.init_source = init_source;
    job.source.fill_input_buffer = fill_input_buffer;
    job.source.skip_input_data = skip_input_data;
    job.source.resync_to_restart = jpeg_resync_to_restart;
    job.source.term_source = term_source;
    job.source.next_input_byte = nullptr;
    job.source.bytes_in_buffer = 0;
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

// A file of several scans (progressive ones, mostly) is read whole before its first row comes out:
// libjpeg keeps the coefficients of every block, 2 bytes each, at full size whatever the scale.
std::uint64_t coefficient_bytes(const jpeg_decompress_struct& info) {
    std::uint64_t bytes = 0;
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& component = info.comp_info[c];
        auto round_up = [](std::uint64_t blocks, int factor) { return (blocks + factor - 1) / factor * factor; };
        bytes += round_up(component.width_in_blocks, component.h_samp_factor) *
                 round_up(component.height_in_blocks, component.v_samp_factor) * sizeof(JBLOCK);
    }
    return bytes;
}

jvirt_barray_ptr request_compact_blocks(j_common_ptr info, int, boolean, JDIMENSION blocks_per_row, JDIMENSION rows,
                                        JDIMENSION max_access) {
    return job_of(info)->blocks.request(info, blocks_per_row, rows, max_access);
}

// Before the scans are read: a file of several scans keeps every coefficient until its last scan,
// compact when that would be large, else whole under the decode's turn.
void prepare_coefficients(JpegJob& job) {
    jpeg_decompress_struct& info = job.info;
    if (!jpeg_has_multiple_scans(&info)) return;
    const std::uint64_t whole = coefficient_bytes(info);
    if (whole >= COMPACT_FROM && whole + LIBJPEG_OTHER_BUFFERS <= static_cast<std::uint64_t>(MAX_LIBJPEG_MEMORY)) {
        info.mem->request_virt_barray = request_compact_blocks;
        info.mem->access_virt_barray = image_detail::access_compact_blocks;
        return;
    }
    job.sink.hold(whole);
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

// False when the decoder gives no row before the last one (it has no data source that could suspend).
bool read_rows(JpegJob& job, bool cmyk) {
    jpeg_decompress_struct& info = job.info;
    JSAMPARRAY cmyk_row = cmyk ? (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                                            info.output_width * 4, 1)
                               : nullptr;
    const std::size_t stride = std::size_t{info.output_width} * info.output_components;
    JSAMPROW rows[ROWS_PER_READ];
    while (info.output_scanline < info.output_height) {
        if (cmyk) {
            std::uint8_t* room = job.sink.room(1);
            if (jpeg_read_scanlines(&info, cmyk_row, 1) != 1) return false;
            cmyk_row_to_rgb(cmyk_row[0], room, info.output_width, info.saw_Adobe_marker);
            job.sink.commit(1);
            continue;
        }
        unsigned count = std::min(ROWS_PER_READ, info.output_height - info.output_scanline);
        std::uint8_t* room = job.sink.room(count);
        for (unsigned i = 0; i < count; ++i) rows[i] = room + stride * i;
        JDIMENSION got = jpeg_read_scanlines(&info, rows, count);
        if (got == 0) return false;
        job.sink.commit(got);
    }
    return true;
}

// A file of several scans that ends between two of them (its data runs out, or an end marker follows
// a scan too early) gives, with no warning, the picture of the scans that came: libjpeg takes the end
// for the end of the image. It is whole when every component has had its scan and, in a progressive
// file, every coefficient its last refinement.
bool cut_between_scans(JpegJob& job) {
    jpeg_decompress_struct& info = job.info;
    if (!jpeg_has_multiple_scans(&info)) return false;
    for (int component = 0; component < info.num_components && component < MAX_COMPONENTS; ++component) {
        if (!job.scanned[component]) return true;
        if (!info.progressive_mode) continue;
        for (int k = 0; k < DCTSIZE2; ++k)
            if (info.coef_bits[component][k] != 0) return true;
    }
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
    use_reader_source(job);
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
    prepare_coefficients(job);
    jpeg_start_decompress(&info);  // reads every scan of a multi-scan file
    if (cut_between_scans(job)) {
        std::snprintf(job.message, JMSG_LENGTH_MAX, "%s", image_detail::DATA_PAST_END_TEXT);
        jpeg_destroy_decompress(&info);
        return false;
    }
    job.sink.begin(info.output_width, info.output_height, grey ? PixelLayout::Grey8 : PixelLayout::Rgb8);
    if (!read_rows(job, cmyk)) {
        std::snprintf(job.message, JMSG_LENGTH_MAX, "%s", image_detail::DATA_PAST_END_TEXT);
        jpeg_destroy_decompress(&info);
        return false;
    }
    // Every row is read; what follows the image data (its end marker) is not needed, so a file that
    // lacks only its end marker still decodes.
    jpeg_destroy_decompress(&info);
    return true;
}

}  // namespace

Result<void> image_detail::decode_jpeg(const ByteSource& source, DecodeHint hint, RowSink& sink) {
    auto job = std::make_unique<JpegJob>(source, hint, sink);
    if (run(*job)) return {};
    if (job->over_limit) return fail(memory_limit_text());
    if (!job->reader.os_error().empty()) return fail(job->reader.os_error());
    return fail(format_error_text(FORMAT, job->message));
}
