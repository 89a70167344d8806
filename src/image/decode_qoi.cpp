// QOI through qoi.h, once the data is known to cover the image.
#include <cstdlib>
#include <cstring>

#define QOI_NO_STDIO
#define QOI_IMPLEMENTATION
#include <qoi.h>

#include "image/decoders.h"

namespace image_detail {

namespace {

constexpr const char* CHANNELS_TEXT = "invalid channel count";
constexpr const char* QOI_DATA_TEXT = "invalid data";
constexpr std::size_t QOI_HEADER = 14, QOI_END_MARKER = 8;
constexpr std::uint8_t QOI_RGB = 0xFE, QOI_RGBA = 0xFF, QOI_TAG = 0xC0, QOI_LUMA = 0x80, QOI_RUN = 0xC0;

// Whether the operations after the header make `pixels` pixels before the end marker's place. qoi.h
// repeats the last pixel once the data runs out, so a cut file would decode without an error. Each
// operation takes at least one byte, so the walk ends with the data.
bool qoi_data_covers(Bytes bytes, std::uint64_t pixels) {
    const std::size_t end = bytes.size() - QOI_END_MARKER;  // qoi.h reads no operation from there on
    std::size_t at = QOI_HEADER;
    for (std::uint64_t made = 0; made < pixels; ++made) {
        if (at >= end) return false;
        std::uint8_t op = bytes[at++];
        if (op == QOI_RGB) at += 3;
        else if (op == QOI_RGBA) at += 4;
        else if ((op & QOI_TAG) == QOI_LUMA) at += 1;
        else if ((op & QOI_TAG) == QOI_RUN) made += op & 0x3F;  // a run of one to 62 pixels
    }
    return true;
}

}  // namespace

Result<Image> decode_qoi(Bytes bytes, MemoryTurn& turn) {
    constexpr const char* FORMAT = QOI_NAME;
    if (bytes.size() < QOI_HEADER + QOI_END_MARKER) return fail(format_error_text(FORMAT, HEADER_TOO_SHORT_TEXT));
    std::uint32_t width = load_u32(bytes.data() + 4, ByteOrder::Big);
    std::uint32_t height = load_u32(bytes.data() + 8, ByteOrder::Big);
    std::uint8_t channels = bytes[12];
    if (channels != 3 && channels != 4) return fail(format_error_text(FORMAT, CHANNELS_TEXT));
    if (over_memory_limit(width, height, channels)) return fail(memory_limit_text());
    if (bytes.size() > INT32_MAX) return fail(format_error_text(FORMAT, FILE_TOO_LARGE_TEXT));
    if (!qoi_data_covers(bytes, std::uint64_t{width} * height)) return fail(format_error_text(FORMAT, DATA_PAST_END_TEXT));
    turn.hold(std::uint64_t{width} * height * channels);
    qoi_desc desc{};
    void* pixels = qoi_decode(bytes.data(), static_cast<int>(bytes.size()), &desc, 0);
    if (!pixels) return fail(format_error_text(FORMAT, QOI_DATA_TEXT));
    return adopt_image(desc.width, desc.height, desc.channels == 4 ? PixelLayout::Rgba8 : PixelLayout::Rgb8, pixels);
}

}  // namespace image_detail
