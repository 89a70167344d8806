// WebP (libwebp, first frame of animations), QOI (qoi.h), ICO (directory read here, entries decoded
// as PNG or as BMP), and BMP, TGA, Radiance HDR and binary PNM through stb_image.
#include <cstdlib>
#include <cstring>

#include <stb_image.h>
#include <webp/decode.h>
#include <webp/demux.h>

#define QOI_NO_STDIO
#define QOI_IMPLEMENTATION
#include <qoi.h>

#include "image/decoders.h"

namespace image_detail {

namespace {

constexpr const char* WEBP = "WebP";
constexpr const char* CHANNELS_TEXT = "invalid channel count";
constexpr const char* QOI_DATA_TEXT = "invalid data";
constexpr const char* ICO_DIRECTORY_TEXT = "directory runs past the end";
constexpr const char* ICO_DATA_TEXT = "image data runs past the end";

// Builds the value from two bytes, low byte first; the result always fits in 16 bits.
std::uint32_t le16(const std::uint8_t* b) { return b[0] | b[1] << 8; }
std::uint32_t le32(const std::uint8_t* b) { return load_u32(b, ByteOrder::Little); }
// Writes `v` into four bytes, least significant byte first, which is the order of the BMP file
// header fields filled in below.
void put_le32(std::uint8_t* b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Any status without its own text, including `VP8_STATUS_OK`, falls to the generic "decoding
// failed".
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

// Decodes only the first frame of an animation. A demuxer is made first just to read the canvas
// size, so the memory limit is checked before `WebPAnimDecoderNew` allocates the canvas. The
// decoder is deleted on both the success and the failure path.
Result<Image> decode_webp_animation(Bytes bytes) {
    WebPData data{bytes.data(), bytes.size()};
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return fail(format_error_text(WEBP, webp_status_text(VP8_STATUS_BITSTREAM_ERROR)));
    options.color_mode = MODE_RGBA;
    // Keeps decoding on the calling thread.
    options.use_threads = 0;
    // The canvas size is in the header; the decoder allocates it when it is made.
    WebPDemuxer* demux = WebPDemux(&data);
    if (!demux) return fail(format_error_text(WEBP, webp_status_text(VP8_STATUS_BITSTREAM_ERROR)));
    std::uint32_t width = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
    std::uint32_t height = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
    // The demuxer is only needed for the two canvas fields; the decoder below is made from the
    // same `data` again.
    WebPDemuxDelete(demux);
    if (over_memory_limit(width, height, 4)) return fail(memory_limit_text());
    WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
    if (!decoder) return fail(format_error_text(WEBP, webp_status_text(VP8_STATUS_BITSTREAM_ERROR)));
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    // Starts as a failure, so that the one delete below serves both outcomes and an empty
    // animation reports a bitstream error.
    Result<Image> result = fail(format_error_text(WEBP, webp_status_text(VP8_STATUS_BITSTREAM_ERROR)));
    if (WebPAnimDecoderGetNext(decoder, &frame, &timestamp) && frame) {
        Image image = make_image(width, height, PixelLayout::Rgba8);
        // The decoder owns `frame` and frees it with the decoder. It is a full RGBA canvas of
        // width × height × 4 bytes, which is the size of an `Rgba8` image of the canvas size, so
        // it is copied out before the delete.
        std::memcpy(image.pixels.get(), frame, image.byte_size());
        result = std::move(image);
    }
    WebPAnimDecoderDelete(decoder);
    return result;
}

}  // namespace

// Reads only the bitstream features first, so that size and alpha are known before any allocation.
// Still images are decoded straight into the image buffer with its own row stride. For example,
// 100 × 50 without alpha gives 300-byte rows and 15000 bytes.
Result<Image> decode_webp(Bytes bytes) {
    WebPBitstreamFeatures features;
    VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
    if (status != VP8_STATUS_OK) return fail(format_error_text(WEBP, webp_status_text(status)));
    if (features.has_animation) return decode_webp_animation(bytes);
    int channels = features.has_alpha ? 4 : 3;
    if (over_memory_limit(features.width, features.height, channels)) return fail(memory_limit_text());
    Image image = make_image(features.width, features.height, features.has_alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
    // libwebp takes the stride as an `int`.
    int stride = static_cast<int>(image.row_bytes());
    std::uint8_t* done = features.has_alpha
        ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.pixels.get(), image.byte_size(), stride)
        : WebPDecodeRGBInto(bytes.data(), bytes.size(), image.pixels.get(), image.byte_size(), stride);
    if (!done) return fail(format_error_text(WEBP, webp_status_text(VP8_STATUS_BITSTREAM_ERROR)));
    return image;
}

// Checks the header by hand before `qoi_decode` allocates anything. Width is at byte 4 and height
// at byte 8, both big-endian, and the channel count is at byte 12, which makes a 14-byte minimum.
Result<Image> decode_qoi(Bytes bytes) {
    constexpr const char* FORMAT = "QOI";
    if (bytes.size() < 14) return fail(format_error_text(FORMAT, HEADER_TOO_SHORT_TEXT));
    std::uint32_t width = load_u32(bytes.data() + 4, ByteOrder::Big);
    std::uint32_t height = load_u32(bytes.data() + 8, ByteOrder::Big);
    std::uint8_t channels = bytes[12];
    if (channels != 3 && channels != 4) return fail(format_error_text(FORMAT, CHANNELS_TEXT));
    if (over_memory_limit(width, height, channels)) return fail(memory_limit_text());
    // `qoi_decode` takes the length as an `int`, so larger inputs are refused rather than
    // truncated.
    if (bytes.size() > INT32_MAX) return fail(format_error_text(FORMAT, FILE_TOO_LARGE_TEXT));
    qoi_desc desc{};
    void* pixels = qoi_decode(bytes.data(), static_cast<int>(bytes.size()), &desc, 0);
    if (!pixels) return fail(format_error_text(FORMAT, QOI_DATA_TEXT));
    // Uses the size and channel count reported by the decoder, and takes over the buffer it
    // returned.
    return adopt_image(desc.width, desc.height, desc.channels == 4 ? PixelLayout::Rgba8 : PixelLayout::Rgb8, pixels);
}

// stb_image keeps its failure reason per thread, so concurrent decodes need no lock.
Result<Image> decode_stb(Bytes bytes, const char* format) {
    // stb_image takes lengths as `int`.
    if (bytes.size() > INT32_MAX) return fail(format_error_text(format, FILE_TOO_LARGE_TEXT));
    const auto* data = bytes.data();
    int size = static_cast<int>(bytes.size());
    int width = 0, height = 0, channels = 0;
    // Reads only the header, so that the size checks below run before stb allocates pixel memory.
    if (!stbi_info_from_memory(data, size, &width, &height, &channels))
        return fail(format_error_text(format, stbi_failure_reason()));
    bool hdr = stbi_is_hdr_from_memory(data, size), wide = !hdr && stbi_is_16_bit_from_memory(data, size);
    // Radiance files decode to 4-byte floats, 16-bit files to 2-byte samples and everything else
    // to bytes. For example, a 640 × 480 RGB HDR file needs 640 × 480 × 12 bytes.
    std::uint64_t sample_bytes = hdr ? 4 : wide ? 2 : 1;
    if (width <= 0 || height <= 0 || channels <= 0 || channels > 4)
        return fail(format_error_text(format, INVALID_HEADER_TEXT));
    if (over_memory_limit(width, height, channels * sample_bytes)) return fail(memory_limit_text());
    // A last argument of 0 keeps the channel count stored in the file.
    void* pixels = hdr ? static_cast<void*>(stbi_loadf_from_memory(data, size, &width, &height, &channels, 0))
                 : wide ? static_cast<void*>(stbi_load_16_from_memory(data, size, &width, &height, &channels, 0))
                        : static_cast<void*>(stbi_load_from_memory(data, size, &width, &height, &channels, 0));
    if (!pixels) return fail(format_error_text(format, stbi_failure_reason()));
    static constexpr PixelLayout EIGHT[] = {PixelLayout::Grey8, PixelLayout::GreyAlpha8, PixelLayout::Rgb8, PixelLayout::Rgba8};
    static constexpr PixelLayout SIXTEEN[] = {PixelLayout::Grey16, PixelLayout::GreyAlpha16, PixelLayout::Rgb16, PixelLayout::Rgba16};
    // The table is indexed by the channel count less one; for example, 2 channels at 8 bits gives
    // `GreyAlpha8`.
    PixelLayout layout = hdr ? (channels == 4 ? PixelLayout::RgbaF32 : PixelLayout::RgbF32)
                             : (wide ? SIXTEEN : EIGHT)[channels - 1];
    if (hdr && channels < 3) {  // stb gives Radiance files three channels; anything else is not ours
        // The buffer has not been adopted yet, so it must be freed here.
        stbi_image_free(pixels);
        return fail(format_error_text(format, CHANNELS_TEXT));
    }
    // stb_image allocates with malloc (its default STBI_MALLOC), so the buffer is taken over.
    return adopt_image(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), layout, pixels);
}

// An icon file holds several pictures; the largest (then the deepest) is decoded. A picture is a PNG
// file or a BMP without its file header and with the height doubled for the AND mask.
Result<Image> decode_ico(Bytes bytes) {
    constexpr const char* FORMAT = "ICO";
    if (bytes.size() < 6) return fail(format_error_text(FORMAT, HEADER_TOO_SHORT_TEXT));
    // The directory entries are 16 bytes each and start after the 6-byte header, whose entry count
    // is at byte 4.
    std::uint32_t count = le16(bytes.data() + 4);
    std::uint64_t best_area = 0, best_depth = 0;
    std::uint32_t best_offset = 0, best_size = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::size_t at = 6 + 16 * std::size_t{i};
        if (at + 16 > bytes.size()) return fail(format_error_text(FORMAT, ICO_DIRECTORY_TEXT));
        const std::uint8_t* e = bytes.data() + at;
        // A width or height byte of 0 means 256, so a 0 × 0 entry has an area of 65536 and beats a
        // 48 × 48 one at 2304. The bit depth is at byte 6, the data size at byte 8 and the data
        // offset at byte 12.
        std::uint64_t area = std::uint64_t{e[0] ? e[0] : 256u} * (e[1] ? e[1] : 256u), depth = le16(e + 6);
        // When both area and depth are equal, the earlier entry is kept.
        if (area > best_area || (area == best_area && depth > best_depth)) {
            best_area = area, best_depth = depth, best_size = le32(e + 8), best_offset = le32(e + 12);
        }
    }
    // Every entry has an area of at least 1, so this is reached only when the count is zero.
    if (best_area == 0) return fail(format_error_text(FORMAT, NO_IMAGE_TEXT));
    // The offset is checked first, so that subtracting it from the size cannot wrap.
    if (best_offset > bytes.size() || best_size > bytes.size() - best_offset)
        return fail(format_error_text(FORMAT, ICO_DATA_TEXT));
    Bytes entry = bytes.subspan(best_offset, best_size);
    if (entry.size() >= 8 && std::memcmp(entry.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return decode_png(entry);
    if (entry.size() < 40) return fail(format_error_text(FORMAT, HEADER_TOO_SHORT_TEXT));
    // These are info-header fields: the header size at 0, the height at 8, the bit count at 14,
    // the compression at 16 and the colours used at 32.
    std::uint32_t header = le32(entry.data()), bits = le16(entry.data() + 14), compression = le32(entry.data() + 16);
    std::uint32_t colours = le32(entry.data() + 32);
    if (header < 40 || header > entry.size() || bits == 0 || bits > 32)
        return fail(format_error_text(FORMAT, INVALID_HEADER_TEXT));
    // A colour count of 0 at 8 bits or fewer means a full palette; for example, 8 bits gives 256
    // entries, or 1024 bytes.
    if (colours == 0 && bits <= 8) colours = 1u << bits;
    // Compression 3 with a 40-byte header has three 4-byte colour masks after the header.
    std::uint64_t masks = (compression == 3 && header == 40) ? 12 : 0;
    // Counts from the start of the rebuilt file. For example, 8 bits with a 40-byte header gives
    // 14 + 40 + 1024 = 1078.
    std::uint64_t data_offset = 14 + std::uint64_t{header} + masks + std::uint64_t{colours} * 4;
    if (data_offset > entry.size() + 14) return fail(format_error_text(FORMAT, INVALID_HEADER_TEXT));
    // Rebuilds a BMP file by putting a 14-byte file header ("BM", total size at byte 2, pixel
    // offset at byte 10) in front of the entry.
    std::vector<std::uint8_t> bmp(14 + entry.size());
    bmp[0] = 'B', bmp[1] = 'M';
    put_le32(bmp.data() + 2, static_cast<std::uint32_t>(bmp.size()));
    put_le32(bmp.data() + 10, static_cast<std::uint32_t>(data_offset));
    std::memcpy(bmp.data() + 14, entry.data(), entry.size());
    // The stored height covers the colour rows plus the AND mask, so it is halved: a 32-pixel-tall
    // icon stores 64. It is read as signed so that a negative top-down height keeps its sign.
    std::int32_t height = static_cast<std::int32_t>(le32(entry.data() + 8));
    put_le32(bmp.data() + 14 + 8, static_cast<std::uint32_t>(height / 2));
    // The rebuilt bytes are decoded as a BMP, with errors labelled ICO.
    return decode_stb(bmp, FORMAT);
}

}  // namespace image_detail
