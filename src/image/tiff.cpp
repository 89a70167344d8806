// The TIFF structure reader: byte order, numbers and image file directories read from a byte source.
// It trusts nothing in the file: every read is bounded by the source and checked.
#include "image/image.h"

std::optional<ByteOrder> tiff_byte_order(std::span<const std::uint8_t> head) {
    if (head.size() < 2) return std::nullopt;
    if (head[0] == 'I' && head[1] == 'I') return ByteOrder::Little;
    if (head[0] == 'M' && head[1] == 'M') return ByteOrder::Big;
    return std::nullopt;
}

// b must point at two readable bytes; bytes 0x34 0x12 give 0x1234 in Little order and 0x3412 in
// Big order.
std::uint16_t load_u16(const std::uint8_t* b, ByteOrder order) {
    return order == ByteOrder::Little ? static_cast<std::uint16_t>(b[0] | b[1] << 8)
                                      : static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

// Each byte is widened to uint32_t before it is shifted, so the shift by 24 stays in unsigned
// arithmetic.
std::uint32_t load_u32(const std::uint8_t* b, ByteOrder order) {
    if (order == ByteOrder::Little)
        return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | std::uint32_t{b[3]};
}

std::optional<std::uint16_t> TiffReader::u16_at(std::uint64_t offset) const {
    std::uint8_t b[2];
    // A read that runs past the end of the source fails, and the caller gets none instead of a
    // number.
    if (!source_.read_at(offset, b)) return std::nullopt;
    return load_u16(b, order_);
}

std::optional<std::uint32_t> TiffReader::u32_at(std::uint64_t offset) const {
    std::uint8_t b[4];
    if (!source_.read_at(offset, b)) return std::nullopt;
    return load_u32(b, order_);
}

// The product is taken in 64 bits and checked against the whole source before anything is
// allocated, so a count from the file cannot ask for more than the source holds. For example, a
// count of 0x40000000 asks for 4 GiB and gives none.
std::optional<std::vector<std::uint32_t>> TiffReader::u32_array_at(std::uint64_t offset, std::uint32_t count) const {
    if (std::uint64_t{count} * 4 > source_.size()) return std::nullopt;
    std::vector<std::uint8_t> bytes(std::size_t{count} * 4);
    if (!source_.read_at(offset, bytes)) return std::nullopt;
    std::vector<std::uint32_t> values(count);
    for (std::uint32_t i = 0; i < count; ++i) values[i] = load_u32(bytes.data() + 4 * i, order_);
    return values;
}

// An IFD is a 2-byte entry count, then 12 bytes per entry, then the 4-byte offset of the next IFD.
// With a count of 3, the code reads 40 bytes at offset + 2, after checking the count against
// max_entries.
std::optional<TiffIfd> TiffReader::ifd_at(std::uint64_t offset, std::uint32_t max_entries) const {
    std::optional<std::uint16_t> count = u16_at(offset);
    if (!count || *count > max_entries) return std::nullopt;
    std::vector<std::uint8_t> bytes(std::size_t{*count} * 12 + 4);
    if (!source_.read_at(offset + 2, bytes)) return std::nullopt;
    TiffIfd ifd;
    ifd.entries.resize(*count);
    for (std::size_t i = 0; i < *count; ++i) {
        const std::uint8_t* e = bytes.data() + 12 * i;
        TiffEntry& entry = ifd.entries[i];
        entry.tag = load_u16(e, order_);
        entry.type = load_u16(e + 2, order_);
        entry.count = load_u32(e + 4, order_);
        // The four value bytes are kept raw as well, for values that need other decoding.
        std::copy(e + 8, e + 12, entry.field);
        // A type 3 (SHORT) value sits in the first two bytes. Any other type reads all four bytes
        // as one uint32.
        entry.value = entry.type == 3 ? load_u16(e + 8, order_) : load_u32(e + 8, order_);
    }
    // The offset of the next IFD is the last four of the bytes read.
    ifd.next = load_u32(bytes.data() + bytes.size() - 4, order_);
    return ifd;
}
