// WebP through libwebp: the first frame of an animation on its canvas, and still pictures through the
// incremental decoder, whose rows go to the sink as soon as they are final.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <webp/decode.h>
#include <webp/demux.h>

#include "image/decoders.h"

namespace image_detail {

namespace {

constexpr const char* WEBP = WEBP_NAME;
// Bytes handed to the incremental decoder per step; the rows each step finishes are taken at once.
// Those rows stay resident until the step returns, so the step is small: 32 KiB of a well-compressed
// 4096-pixel-wide wallpaper finish a few dozen rows, where 256 KiB finished several MiB of them on
// every worker at once.
constexpr std::size_t FEED_STEP = 32 * 1024;

const char* webp_status_text(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
        case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
        case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
        case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
        case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
        default: return "decoding failed";
    }
}

std::string bitstream_error() { return format_error_text(WEBP, webp_status_text(VP8_STATUS_BITSTREAM_ERROR)); }

// libwebp keeps the canvas and the one before it, and the first frame is copied out of them.
constexpr std::uint64_t ANIMATION_CANVASES = 3;

Result<Image> decode_animation(Bytes bytes, RowSink& sink) {
    WebPData data{bytes.data(), bytes.size()};
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return fail(bitstream_error());
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    // The canvas size is in the header; the decoder allocates it when it is made.
    WebPDemuxer* demux = WebPDemux(&data);
    if (!demux) return fail(bitstream_error());
    std::uint32_t width = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
    std::uint32_t height = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
    WebPDemuxDelete(demux);
    if (over_memory_limit(width, height, 4)) return fail(memory_limit_text());
    sink.hold(ANIMATION_CANVASES * width * height * 4);
    WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
    if (!decoder) return fail(bitstream_error());
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    Result<Image> result = fail(bitstream_error());
    if (WebPAnimDecoderGetNext(decoder, &frame, &timestamp) && frame) {
        Image image = make_image(width, height, PixelLayout::Rgba8);
        std::memcpy(image.pixels.get(), frame, image.byte_size());
        result = std::move(image);
    }
    WebPAnimDecoderDelete(decoder);
    return result;
}

// The incremental decoder writes into a picture-sized buffer of its caller's. It is mapped memory
// whose pages are handed back to the system once their rows have gone to the sink: libwebp writes
// only rows from its last finished one on and never reads a finished row again, so the resident part
// stays a few rows deep.
class RowBuffer {
public:
    explicit RowBuffer(std::size_t size) : size_(size) {
        void* mapped = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        bytes_ = static_cast<std::uint8_t*>(mapped);
    }
    RowBuffer(const RowBuffer&) = delete;
    RowBuffer& operator=(const RowBuffer&) = delete;
    ~RowBuffer() { ::munmap(bytes_, size_); }
    std::uint8_t* data() const { return bytes_; }
    std::size_t size() const { return size_; }
    // Gives back the whole pages below `end`.
    void release_below(std::size_t end) {
        static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t until = end / page * page;
        if (until > released_) ::madvise(bytes_ + released_, until - released_, MADV_DONTNEED);
        released_ = std::max(released_, until);
    }

private:
    std::uint8_t* bytes_ = nullptr;
    std::size_t size_;
    std::size_t released_ = 0;
};

struct IncrementalDecoder {
    WebPIDecoder* decoder;
    ~IncrementalDecoder() { WebPIDelete(decoder); }
};

// Feeds the file a step at a time and moves every finished row on to the sink.
Result<void> decode_still(Bytes bytes, std::uint32_t width, std::uint32_t height, bool alpha, RowSink& sink) {
    const PixelLayout layout = alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
    const std::size_t stride = std::size_t{width} * channels_of(layout);
    RowBuffer rows(stride * height);
    IncrementalDecoder incremental{WebPINewRGB(alpha ? MODE_RGBA : MODE_RGB, rows.data(), rows.size(), static_cast<int>(stride))};
    if (!incremental.decoder) return fail(bitstream_error());
    sink.begin(width, height, layout);
    std::uint32_t taken = 0;
    for (std::size_t fed = 0; fed < bytes.size();) {
        fed = std::min(bytes.size(), fed + FEED_STEP);
        const VP8StatusCode status = WebPIUpdate(incremental.decoder, bytes.data(), fed);
        if (status != VP8_STATUS_OK && status != VP8_STATUS_SUSPENDED) return fail(bitstream_error());
        int last_y = 0;
        if (!WebPIDecGetRGB(incremental.decoder, &last_y, nullptr, nullptr, nullptr)) last_y = 0;
        const auto finished = static_cast<std::uint32_t>(std::clamp(last_y, 0, static_cast<int>(height)));
        if (finished > taken) {
            sink.put(rows.data() + stride * taken, finished - taken);
            taken = finished;
            rows.release_below(stride * taken);
        }
        if (status == VP8_STATUS_OK) return taken == height ? Result<void>{} : fail(bitstream_error());
    }
    return fail(bitstream_error());  // the data ended before the picture did
}

}  // namespace

Result<void> decode_webp(Bytes bytes, ImageSink& sink) {
    WebPBitstreamFeatures features;
    VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
    if (status != VP8_STATUS_OK) return fail(format_error_text(WEBP, webp_status_text(status)));
    if (features.has_animation) {
        sink.take(TRY(decode_animation(bytes, sink)));
        return {};
    }
    if (features.width <= 0 || features.height <= 0) return fail(bitstream_error());
    if (over_memory_limit(features.width, features.height, features.has_alpha ? 4 : 3)) return fail(memory_limit_text());
    return decode_still(bytes, features.width, features.height, features.has_alpha, sink);
}

}  // namespace image_detail
