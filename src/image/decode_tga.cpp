// TGA files, read here with every byte checked against the end of the data (a general-purpose loader
// we tried handed out memory it never filled for cut files): colour-mapped, true-colour and grey
// images, plain or run-length packed, rows bottom up unless the descriptor says top down.
#include <algorithm>
#include <cstring>
#include <optional>

#include "image/decoders.h"

namespace image_detail {

namespace {

constexpr std::size_t HEADER = 18;
constexpr const char* TYPE_TEXT = "unsupported image type";
constexpr const char* DEPTH_TEXT = "unsupported bit depth";
constexpr std::uint8_t TOP_DOWN = 0x20;  // descriptor bit: the first stored row is the top one

enum class Kind { Mapped, True, Grey };

std::uint32_t le16(const std::uint8_t* b) { return b[0] | b[1] << 8; }

// The layout that pixels (or colour-map entries) of `bits` come out in; grey images carry grey and
// alpha in 16 bits, colour ones 5-5-5 RGB with the top bit unused.
std::optional<PixelLayout> layout_of(unsigned bits, bool grey) {
    if (bits == 8) return PixelLayout::Grey8;
    if (grey) return bits == 16 ? std::optional(PixelLayout::GreyAlpha8) : std::nullopt;
    if (bits == 15 || bits == 16 || bits == 24) return PixelLayout::Rgb8;
    if (bits == 32) return PixelLayout::Rgba8;
    return std::nullopt;
}

// One stored value (BGR order, or 5-5-5 in 16 bits) as the samples of its layout.
void convert(const std::uint8_t* in, unsigned bits, bool grey, std::uint8_t* out) {
    if (bits == 8) {
        out[0] = in[0];
    } else if (bits <= 16 && grey) {
        out[0] = in[0], out[1] = in[1];
    } else if (bits <= 16) {
        std::uint32_t v = le16(in);
        out[0] = to_8_bits(v >> 10 & 31, 5), out[1] = to_8_bits(v >> 5 & 31, 5), out[2] = to_8_bits(v & 31, 5);
    } else {
        out[0] = in[2], out[1] = in[1], out[2] = in[0];
        if (bits == 32) out[3] = in[3];
    }
}

struct Header {
    Kind kind = Kind::True;
    bool packed = false, top_down = false;
    std::uint32_t width = 0, height = 0;
    unsigned bits = 0;           // of a stored pixel: an index for colour-mapped images
    std::uint32_t map_first = 0, map_length = 0;
    unsigned map_bits = 0;
    std::size_t map_at = 0, data_at = 0;
    PixelLayout layout = PixelLayout::Rgb8;
};

Result<Header> read_header(Bytes bytes) {
    if (bytes.size() < HEADER) return fail(format_error_text(TGA_NAME, HEADER_TOO_SHORT_TEXT));
    const std::uint8_t* p = bytes.data();
    Header h;
    const std::uint8_t map_type = p[1], type = p[2];
    h.packed = type >= 8;
    switch (type & 7) {
        case 1: h.kind = Kind::Mapped; break;
        case 2: h.kind = Kind::True; break;
        case 3: h.kind = Kind::Grey; break;
        default: return fail(format_error_text(TGA_NAME, TYPE_TEXT));
    }
    if (type > 11 || map_type > 1 || (h.kind == Kind::Mapped && map_type != 1))
        return fail(format_error_text(TGA_NAME, TYPE_TEXT));
    h.map_first = le16(p + 3), h.map_length = le16(p + 5), h.map_bits = p[7];
    h.width = le16(p + 12), h.height = le16(p + 14), h.bits = p[16], h.top_down = p[17] & TOP_DOWN;
    if (h.width == 0 || h.height == 0) return fail(format_error_text(TGA_NAME, INVALID_HEADER_TEXT));
    h.map_at = HEADER + p[0];  // after the image id
    h.data_at = h.map_at + (map_type ? std::size_t{h.map_length} * ((h.map_bits + 7) / 8) : 0);
    std::optional<PixelLayout> layout;
    if (h.kind == Kind::Mapped) {
        if (h.bits != 8 && h.bits != 16) return fail(format_error_text(TGA_NAME, DEPTH_TEXT));
        if (h.map_length == 0) return fail(format_error_text(TGA_NAME, NO_PALETTE_TEXT));
        layout = layout_of(h.map_bits, false);
    } else {
        layout = layout_of(h.bits, h.kind == Kind::Grey);
    }
    if (!layout) return fail(format_error_text(TGA_NAME, DEPTH_TEXT));
    h.layout = *layout;
    if (h.data_at > bytes.size()) return fail(format_error_text(TGA_NAME, DATA_PAST_END_TEXT));
    return h;
}

// Places the stored pixels in the image one at a time, in stored order.
class PixelWriter {
public:
    PixelWriter(const Header& h, Bytes map, Image& image) : h_(h), map_(map), image_(image) {}

    // Writes the stored value at `in` `count` times; false for an index outside the colour map.
    bool put(const std::uint8_t* in, std::uint64_t count) {
        std::uint8_t samples[4];
        if (h_.kind == Kind::Mapped) {
            std::uint32_t index = h_.bits == 8 ? in[0] : le16(in);
            if (index < h_.map_first || index - h_.map_first >= h_.map_length) return false;
            convert(map_.data() + (index - h_.map_first) * ((h_.map_bits + 7) / 8), h_.map_bits, false, samples);
        } else {
            convert(in, h_.bits, h_.kind == Kind::Grey, samples);
        }
        const std::size_t size = image_.pixel_bytes();
        for (; count > 0; --count, ++next_) {
            std::uint64_t row = next_ / h_.width, column = next_ % h_.width;
            if (!h_.top_down) row = h_.height - 1 - row;
            std::memcpy(image_.pixels.get() + image_.row_bytes() * row + size * column, samples, size);
        }
        return true;
    }

private:
    const Header& h_;
    Bytes map_;
    Image& image_;
    std::uint64_t next_ = 0;
};

}  // namespace

Result<Image> decode_tga(Bytes bytes, MemoryTurn& turn) {
    Header h = TRY(read_header(bytes));
    if (over_memory_limit(h.width, h.height, channels_of(h.layout))) return fail(memory_limit_text());
    const std::size_t stored = (h.bits + 7) / 8;
    const std::uint64_t total = std::uint64_t{h.width} * h.height;
    // Plain pixels are all counted before the buffer is made: a cut file costs no allocation.
    if (!h.packed && total * stored > bytes.size() - h.data_at) return fail(format_error_text(TGA_NAME, DATA_PAST_END_TEXT));
    Image image = make_held_image(turn, h.width, h.height, h.layout);
    PixelWriter writer(h, bytes.subspan(h.map_at, h.data_at - h.map_at), image);
    std::size_t at = h.data_at;
    // A plain image is one run of literal pixels. A packet's header byte holds its length less one and,
    // in its top bit, whether one value repeats; a packet may run on past the end of its row.
    for (std::uint64_t done = 0; done < total;) {
        std::uint64_t count = total - done;
        bool repeat = false;
        if (h.packed) {
            if (at >= bytes.size()) return fail(format_error_text(TGA_NAME, DATA_PAST_END_TEXT));
            count = std::min<std::uint64_t>(count, (bytes[at] & 127) + 1);
            repeat = bytes[at++] & 128;
        }
        std::uint64_t values = repeat ? 1 : count;
        if (values * stored > bytes.size() - at) return fail(format_error_text(TGA_NAME, DATA_PAST_END_TEXT));
        for (std::uint64_t i = 0; i < values; ++i, at += stored)
            if (!writer.put(bytes.data() + at, repeat ? count : 1))
                return fail(format_error_text(TGA_NAME, INDEX_OUT_OF_RANGE_TEXT));
        done += count;
    }
    return image;
}

}  // namespace image_detail
