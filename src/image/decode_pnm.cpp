// Binary grey and colour maps (PGM "P5", PPM "P6"), read here with the pixel data counted against the
// file before it is read (a general-purpose loader we tried handed out memory it never filled for cut
// files). Samples are scaled from the file's maximum to the full 8 or 16 bits.
#include <cstring>
#include <optional>

#include "image/decoders.h"

namespace image_detail {

namespace {

constexpr const char* MAX_VALUE_TEXT = "invalid maximum value";
constexpr std::uint32_t MAX_SAMPLE = 65535;

bool is_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reads the next decimal number of the header, after blanks and "#" comments that run to the end of
// their line; nothing when the file ends or something else stands there.
std::optional<std::uint32_t> next_number(Bytes bytes, std::size_t& at) {
    for (;;) {
        while (at < bytes.size() && is_space(bytes[at])) ++at;
        if (at >= bytes.size() || bytes[at] != '#') break;
        while (at < bytes.size() && bytes[at] != '\n' && bytes[at] != '\r') ++at;
    }
    std::uint64_t value = 0;
    std::size_t start = at;
    for (; at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9'; ++at) {
        value = value * 10 + (bytes[at] - '0');
        if (value > UINT32_MAX) return std::nullopt;
    }
    if (at == start) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// A sample scaled from 0..max to 0..full, rounded; values above max are held at full.
std::uint32_t scaled(std::uint32_t sample, std::uint32_t max, std::uint32_t full) {
    if (max == full) return sample;
    return sample >= max ? full : (sample * full + max / 2) / max;
}

}  // namespace

Result<Image> decode_pnm(Bytes bytes, MemoryTurn& turn) {
    if (bytes.size() < 2 || bytes[0] != 'P' || (bytes[1] != '5' && bytes[1] != '6'))
        return fail(unsupported_format_text(PNM_NAME));
    const std::size_t channels = bytes[1] == '6' ? 3 : 1;
    std::size_t at = 2;
    if (at < bytes.size() && !is_space(bytes[at]) && bytes[at] != '#')
        return fail(format_error_text(PNM_NAME, INVALID_HEADER_TEXT));
    std::optional<std::uint32_t> width = next_number(bytes, at), height = next_number(bytes, at);
    std::optional<std::uint32_t> max = next_number(bytes, at);
    // One blank ends the header; the samples follow it at once.
    if (!width || !height || !max || at >= bytes.size() || !is_space(bytes[at]))
        return fail(format_error_text(PNM_NAME, at >= bytes.size() ? HEADER_TOO_SHORT_TEXT : INVALID_HEADER_TEXT));
    ++at;
    if (*width == 0 || *height == 0) return fail(format_error_text(PNM_NAME, INVALID_HEADER_TEXT));
    if (*max == 0 || *max > MAX_SAMPLE) return fail(format_error_text(PNM_NAME, MAX_VALUE_TEXT));
    const bool wide = *max > 255;
    const std::size_t sample_bytes = wide ? 2 : 1;
    if (over_memory_limit(*width, *height, channels * sample_bytes)) return fail(memory_limit_text());
    const std::uint64_t samples = std::uint64_t{*width} * *height * channels;
    if (samples * sample_bytes > bytes.size() - at) return fail(format_error_text(PNM_NAME, DATA_PAST_END_TEXT));

    PixelLayout layout = channels == 3 ? (wide ? PixelLayout::Rgb16 : PixelLayout::Rgb8)
                                       : (wide ? PixelLayout::Grey16 : PixelLayout::Grey8);
    Image image = make_held_image(turn, *width, *height, layout);
    const std::uint8_t* in = bytes.data() + at;
    if (wide) {
        // Stored most significant byte first; held in the machine's order.
        auto* out = reinterpret_cast<std::uint16_t*>(image.pixels.get());
        for (std::uint64_t i = 0; i < samples; ++i)
            out[i] = static_cast<std::uint16_t>(scaled(std::uint32_t{in[2 * i]} << 8 | in[2 * i + 1], *max, MAX_SAMPLE));
    } else if (*max == 255) {
        std::memcpy(image.pixels.get(), in, samples);
    } else {
        for (std::uint64_t i = 0; i < samples; ++i) image.pixels[i] = static_cast<std::uint8_t>(scaled(in[i], *max, 255));
    }
    return image;
}

}  // namespace image_detail
