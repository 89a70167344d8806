// BMP files and the bitmap pictures inside icons: the device-independent bitmap is read here, every
// byte checked against the end of the data (a general-purpose loader we tried padded cut files with
// black and looked colours up in palette entries it never filled), and the icon directory.
#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "image/decoders.h"

namespace image_detail {

namespace {

constexpr const char* RLE_TEXT = "run-length compressed bitmaps are not supported";
constexpr const char* COMPRESSION_TEXT = "unsupported compression";
constexpr const char* DEPTH_TEXT = "unsupported bit depth";
constexpr const char* MASKS_TEXT = "invalid bit masks";
constexpr const char* OFFSET_TEXT = "pixel data offset inside the header";
constexpr const char* ICO_DIRECTORY_TEXT = "directory runs past the end";

constexpr std::size_t FILE_HEADER = 14;
constexpr std::uint32_t CORE_HEADER = 12;
constexpr std::uint32_t BI_RGB = 0, BI_RLE8 = 1, BI_RLE4 = 2, BI_BITFIELDS = 3;

std::uint32_t le16(const std::uint8_t* b) { return b[0] | b[1] << 8; }
std::uint32_t le32(const std::uint8_t* b) { return load_u32(b, ByteOrder::Little); }

// One channel of a 16- or 32-bit pixel, picked out by its mask and widened to 8 bits.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    int bits = 0;

    static Channel of(std::uint32_t mask) {
        Channel c{mask};
        if (mask == 0) return c;
        c.shift = std::countr_zero(mask);
        c.bits = std::bit_width(mask >> c.shift);
        return c;
    }
    std::uint8_t from(std::uint32_t pixel) const { return to_8_bits((pixel & mask) >> shift, bits); }
};

// What the info header says. A height below zero stores the rows top down.
struct Dib {
    std::uint32_t header = 0;
    std::int64_t width = 0, height = 0;
    std::uint32_t bits = 0, compression = BI_RGB, colours = 0;
    std::size_t entry_size = 4;  // a colour-table entry: B, G, R and a spare byte, or B, G, R in the core header
    std::size_t masks_end = 0;   // where the colour table begins
    Channel red, green, blue, alpha;
    bool alpha_unless_all_zero = false;  // 32-bit BI_RGB: the spare byte is alpha unless no pixel sets it
};

Result<Dib> read_info_header(Bytes dib, const char* format) {
    if (dib.size() < 4) return fail(format_error_text(format, HEADER_TOO_SHORT_TEXT));
    Dib d;
    d.header = le32(dib.data());
    const std::uint32_t h = d.header;
    if (h != CORE_HEADER && h != 40 && h != 52 && h != 56 && h != 108 && h != 124)
        return fail(format_error_text(format, INVALID_HEADER_TEXT));
    if (dib.size() < h) return fail(format_error_text(format, HEADER_TOO_SHORT_TEXT));
    const std::uint8_t* p = dib.data();
    std::uint32_t planes = 0;
    if (h == CORE_HEADER) {
        d.width = le16(p + 4), d.height = le16(p + 6), planes = le16(p + 8), d.bits = le16(p + 10);
        d.entry_size = 3;
    } else {
        d.width = static_cast<std::int32_t>(le32(p + 4)), d.height = static_cast<std::int32_t>(le32(p + 8));
        planes = le16(p + 12), d.bits = le16(p + 14), d.compression = le32(p + 16), d.colours = le32(p + 32);
    }
    if (planes != 1 || d.width <= 0 || d.height == 0) return fail(format_error_text(format, INVALID_HEADER_TEXT));
    if (d.compression == BI_RLE8 || d.compression == BI_RLE4) return fail(format_error_text(format, RLE_TEXT));
    bool depth_ok = d.bits == 1 || d.bits == 4 || d.bits == 8 || d.bits == 16 || d.bits == 24 || d.bits == 32;
    if (!depth_ok) return fail(format_error_text(format, DEPTH_TEXT));
    if (d.compression != BI_RGB && !(d.compression == BI_BITFIELDS && (d.bits == 16 || d.bits == 32)))
        return fail(format_error_text(format, COMPRESSION_TEXT));
    d.masks_end = h;
    if (d.compression == BI_BITFIELDS) {
        // The masks end the longer headers; after the 40-byte one, three of them follow it.
        if (h == 40) {
            if (dib.size() < h + 12) return fail(format_error_text(format, HEADER_TOO_SHORT_TEXT));
            d.masks_end = h + 12;
        }
        d.red = Channel::of(le32(p + 40)), d.green = Channel::of(le32(p + 44)), d.blue = Channel::of(le32(p + 48));
        if (h >= 56) d.alpha = Channel::of(le32(p + 52));
        if (!d.red.mask || !d.green.mask || !d.blue.mask) return fail(format_error_text(format, MASKS_TEXT));
    } else if (d.bits == 16) {
        d.red = Channel::of(0x7C00), d.green = Channel::of(0x03E0), d.blue = Channel::of(0x001F);
    } else if (d.bits == 32) {
        d.red = Channel::of(0xFF0000), d.green = Channel::of(0xFF00), d.blue = Channel::of(0xFF);
        d.alpha = Channel::of(0xFF000000);
        d.alpha_unless_all_zero = true;
    }
    return d;
}

// Writes one row of `width` pixels from `in` as RGB or RGBA; false at a colour index outside the table.
bool read_row(const Dib& d, const std::uint8_t* in, Bytes palette, std::uint8_t* out, bool& any_alpha) {
    const std::size_t channels = d.alpha.mask ? 4 : 3;
    const std::size_t entries = palette.size() / d.entry_size;
    for (std::int64_t x = 0; x < d.width; ++x, out += channels) {
        if (d.bits <= 8) {
            std::uint64_t bit = static_cast<std::uint64_t>(x) * d.bits;
            std::uint32_t index = in[bit / 8] >> (8 - d.bits - bit % 8) & ((1u << d.bits) - 1);
            if (index >= entries) return false;
            const std::uint8_t* c = palette.data() + d.entry_size * index;
            out[0] = c[2], out[1] = c[1], out[2] = c[0];
        } else if (d.bits == 24) {
            const std::uint8_t* c = in + 3 * x;
            out[0] = c[2], out[1] = c[1], out[2] = c[0];
        } else {
            std::uint32_t v = d.bits == 16 ? le16(in + 2 * x) : le32(in + 4 * x);
            out[0] = d.red.from(v), out[1] = d.green.from(v), out[2] = d.blue.from(v);
            if (d.alpha.mask) {
                out[3] = d.alpha.from(v);
                any_alpha = any_alpha || out[3] != 0;
            }
        }
    }
    return true;
}

// Decodes a bitmap whose info header starts `dib`. The pixels start at `pixels_at` (from the start of
// `dib`) when the file says where, else right after the colour table. An icon's height counts its AND
// mask too, whose rows follow the colour rows and are not read.
Result<Image> decode_dib(Bytes dib, const char* format, std::optional<std::uint64_t> pixels_at, bool icon,
                         MemoryTurn& turn) {
    Dib d = TRY(read_info_header(dib, format));
    const bool top_down = d.height < 0;
    const std::int64_t rows = (top_down ? -d.height : d.height) / (icon ? 2 : 1);
    if (rows == 0) return fail(format_error_text(format, INVALID_HEADER_TEXT));
    // The table holds `colours` entries (all that the depth can index when 0); a file whose pixels
    // begin sooner has only as many as fit before them.
    std::uint64_t entries = 0;
    if (d.bits <= 8) entries = d.colours && d.colours < (1u << d.bits) ? d.colours : 1u << d.bits;
    if (pixels_at) {
        if (*pixels_at < d.masks_end) return fail(format_error_text(format, OFFSET_TEXT));
        entries = std::min(entries, (*pixels_at - d.masks_end) / d.entry_size);
    } else {
        pixels_at = d.masks_end + entries * d.entry_size;
    }
    if (d.bits <= 8 && entries == 0) return fail(format_error_text(format, NO_PALETTE_TEXT));
    if (d.masks_end + entries * d.entry_size > dib.size()) return fail(format_error_text(format, DATA_PAST_END_TEXT));
    const std::size_t channels = d.alpha.mask ? 4 : 3;
    if (over_memory_limit(d.width, rows, channels)) return fail(memory_limit_text());
    // Rows are padded to four bytes; the last row's padding may be missing.
    const std::uint64_t row_bits = static_cast<std::uint64_t>(d.width) * d.bits;
    const std::uint64_t stride = (row_bits + 31) / 32 * 4;
    if (*pixels_at > dib.size() || stride * (rows - 1) + (row_bits + 7) / 8 > dib.size() - *pixels_at)
        return fail(format_error_text(format, DATA_PAST_END_TEXT));

    Image image = make_held_image(turn, static_cast<std::uint32_t>(d.width), static_cast<std::uint32_t>(rows),
                                  channels == 4 ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
    Bytes palette = dib.subspan(d.masks_end, entries * d.entry_size);
    bool any_alpha = false;
    for (std::int64_t y = 0; y < rows; ++y) {
        const std::uint8_t* in = dib.data() + *pixels_at + stride * y;
        std::uint8_t* out = image.pixels.get() + image.row_bytes() * (top_down ? y : rows - 1 - y);
        if (!read_row(d, in, palette, out, any_alpha)) return fail(format_error_text(format, INDEX_OUT_OF_RANGE_TEXT));
    }
    if (d.alpha_unless_all_zero && !any_alpha)
        for (std::size_t i = 3; i < image.byte_size(); i += 4) image.pixels[i] = 255;
    return image;
}

}  // namespace

Result<Image> decode_bmp(Bytes bytes, MemoryTurn& turn) {
    if (bytes.size() < FILE_HEADER) return fail(format_error_text(BMP_NAME, HEADER_TOO_SHORT_TEXT));
    std::uint32_t offset = le32(bytes.data() + 10);
    if (offset < FILE_HEADER) return fail(format_error_text(BMP_NAME, OFFSET_TEXT));
    return decode_dib(bytes.subspan(FILE_HEADER), BMP_NAME, offset - FILE_HEADER, false, turn);
}

// An icon file holds several pictures; the largest (then the deepest) is decoded. A picture is a PNG
// file or a bitmap without its file header.
Result<Image> decode_ico(Bytes bytes, MemoryTurn& turn) {
    if (bytes.size() < 6) return fail(format_error_text(ICO_NAME, HEADER_TOO_SHORT_TEXT));
    std::uint32_t count = le16(bytes.data() + 4);
    std::uint64_t best_area = 0, best_depth = 0;
    std::uint32_t best_offset = 0, best_size = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::size_t at = 6 + 16 * std::size_t{i};
        if (at + 16 > bytes.size()) return fail(format_error_text(ICO_NAME, ICO_DIRECTORY_TEXT));
        const std::uint8_t* e = bytes.data() + at;
        std::uint64_t area = std::uint64_t{e[0] ? e[0] : 256u} * (e[1] ? e[1] : 256u), depth = le16(e + 6);
        if (area > best_area || (area == best_area && depth > best_depth)) {
            best_area = area, best_depth = depth, best_size = le32(e + 8), best_offset = le32(e + 12);
        }
    }
    if (best_area == 0) return fail(format_error_text(ICO_NAME, NO_IMAGE_TEXT));
    if (best_offset > bytes.size() || best_size > bytes.size() - best_offset)
        return fail(format_error_text(ICO_NAME, DATA_PAST_END_TEXT));
    Bytes entry = bytes.subspan(best_offset, best_size);
    if (entry.size() >= 8 && std::memcmp(entry.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return decode_png_image(entry, turn);
    return decode_dib(entry, ICO_NAME, std::nullopt, true, turn);
}

}  // namespace image_detail
