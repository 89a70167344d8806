// Radiance pictures (RGBE, scanlines top down), read here with every byte checked against the end of
// the data: a general-purpose loader we tried looped for good on a run-length scanline cut short and
// filled flat ones with memory it never wrote.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "image/decoders.h"

namespace image_detail {

namespace {

constexpr std::string_view SIGNATURES[] = {"#?RADIANCE", "#?RGBE"};
constexpr std::string_view FORMAT_KEY = "FORMAT=";
constexpr std::string_view RGBE_FORMAT = "FORMAT=32-bit_rle_rgbe";
constexpr const char* PIXEL_FORMAT_TEXT = "unsupported pixel format";
constexpr const char* ORDER_TEXT = "unsupported scanline order";
constexpr const char* RUN_TEXT = "invalid run-length data";
// Scanlines of this width are run-length packed per channel when they start with 2, 2.
constexpr std::uint32_t PACKED_MIN = 8, PACKED_MAX = 0x7fff;

// The header line starting at `at`, without its line feed, moving `at` past it; nothing when the file
// ends first.
std::optional<std::string_view> next_line(Bytes bytes, std::size_t& at) {
    for (std::size_t end = at; end < bytes.size(); ++end) {
        if (bytes[end] != '\n') continue;
        std::string_view line(reinterpret_cast<const char*>(bytes.data()) + at, end - at);
        at = end + 1;
        return line;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> positive_number(std::string_view text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value == 0 || value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

struct Size {
    std::uint32_t width = 0, height = 0;
};

// The signature line, the variables up to an empty line (the pixel format must be RGBE), and the
// resolution line, of which only the usual "-Y height +X width" is taken.
Result<Size> read_header(Bytes bytes, std::size_t& at) {
    std::optional<std::string_view> line = next_line(bytes, at);
    if (!line) return fail(format_error_text(HDR_NAME, HEADER_TOO_SHORT_TEXT));
    if (*line != SIGNATURES[0] && *line != SIGNATURES[1]) return fail(format_error_text(HDR_NAME, INVALID_HEADER_TEXT));
    bool rgbe = false;
    for (;;) {
        line = next_line(bytes, at);
        if (!line) return fail(format_error_text(HDR_NAME, HEADER_TOO_SHORT_TEXT));
        if (line->empty()) break;
        if (line->starts_with(FORMAT_KEY)) rgbe = *line == RGBE_FORMAT;
    }
    if (!rgbe) return fail(format_error_text(HDR_NAME, PIXEL_FORMAT_TEXT));
    line = next_line(bytes, at);
    if (!line) return fail(format_error_text(HDR_NAME, HEADER_TOO_SHORT_TEXT));
    std::vector<std::string_view> words;
    for (std::size_t from = 0; from < line->size();) {
        std::size_t to = std::min(line->find(' ', from), line->size());
        if (to > from) words.push_back(line->substr(from, to - from));
        from = to + 1;
    }
    if (words.size() != 4 || words[0] != "-Y" || words[2] != "+X") return fail(format_error_text(HDR_NAME, ORDER_TEXT));
    std::optional<std::uint32_t> height = positive_number(words[1]), width = positive_number(words[3]);
    if (!width || !height) return fail(format_error_text(HDR_NAME, INVALID_HEADER_TEXT));
    return Size{*width, *height};
}

// Reads one scanline of RGBE quadruples into `out` (4 bytes a pixel): run-length packed channel by
// channel, or flat. Every step takes at least one byte, so a damaged file ends at its last byte.
Result<void> read_scanline(Bytes bytes, std::size_t& at, std::uint32_t width, std::vector<std::uint8_t>& out) {
    const std::size_t left = bytes.size() - at;
    const std::uint8_t* p = bytes.data() + at;
    bool packed = width >= PACKED_MIN && width <= PACKED_MAX && left >= 4 && p[0] == 2 && p[1] == 2 && !(p[2] & 0x80);
    if (!packed) {
        if (left < std::size_t{width} * 4) return fail(format_error_text(HDR_NAME, DATA_PAST_END_TEXT));
        std::copy(p, p + std::size_t{width} * 4, out.begin());
        at += std::size_t{width} * 4;
        return {};
    }
    if ((std::uint32_t{p[2]} << 8 | p[3]) != width) return fail(format_error_text(HDR_NAME, RUN_TEXT));
    at += 4;
    for (std::size_t channel = 0; channel < 4; ++channel) {
        for (std::uint32_t x = 0; x < width;) {
            if (at >= bytes.size()) return fail(format_error_text(HDR_NAME, DATA_PAST_END_TEXT));
            std::uint32_t code = bytes[at++];
            bool run = code > 128;
            std::uint32_t count = run ? code & 127 : code;
            if (count > width - x) return fail(format_error_text(HDR_NAME, RUN_TEXT));
            if ((run ? 1 : count) > bytes.size() - at) return fail(format_error_text(HDR_NAME, DATA_PAST_END_TEXT));
            for (std::uint32_t i = 0; i < count; ++i, ++x) out[4 * x + channel] = run ? bytes[at] : bytes[at + i];
            at += run ? 1 : count;
        }
    }
    return {};
}

}  // namespace

Result<Image> decode_hdr(Bytes bytes, MemoryTurn& turn) {
    std::size_t at = 0;
    Size size = TRY(read_header(bytes, at));
    if (over_memory_limit(size.width, size.height, 3 * sizeof(float))) return fail(memory_limit_text());
    Image image = make_held_image(turn, size.width, size.height, PixelLayout::RgbF32);
    auto* out = reinterpret_cast<float*>(image.pixels.get());
    std::vector<std::uint8_t> scanline(std::size_t{size.width} * 4);
    for (std::uint32_t y = 0; y < size.height; ++y) {
        TRY(read_scanline(bytes, at, size.width, scanline));
        for (std::uint32_t x = 0; x < size.width; ++x, out += 3) {
            const std::uint8_t* rgbe = scanline.data() + 4 * x;
            // The exponent scales all three mantissas; 0 is black.
            float scale = rgbe[3] ? std::ldexp(1.0f, rgbe[3] - 136) : 0.0f;
            out[0] = rgbe[0] * scale, out[1] = rgbe[1] * scale, out[2] = rgbe[2] * scale;
        }
    }
    return image;
}

}  // namespace image_detail
