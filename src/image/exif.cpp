// The EXIF orientation lookup: finds the EXIF TIFF structure in a TIFF, JPEG, PNG, HEIF or WebP file and
// reads the Orientation of its first IFD. Every problem gives 1; nothing here fails.
#include <algorithm>
#include <array>
#include <cstring>

#include "image/decoders.h"
#include "image/image.h"

namespace {

// Tag number of Orientation in a TIFF IFD; tiff_orientation compares each IFD0 entry's tag with
// it.
constexpr std::uint16_t ORIENTATION_TAG = 0x0112;
// The answer for every failure or absence, and also the value a file with no Orientation entry
// gets.
constexpr std::uint32_t UPRIGHT = 1;
// heif_brand looks for ftyp brands only in this many bytes from the start of the file, so a brand
// listed later than that is not seen.
constexpr std::size_t HEAD_BYTES = 4096;
// A genuine IFD0 has a few dozen entries; the bound only keeps a hostile count from costing much.
constexpr std::uint32_t MAX_EXIF_ENTRIES = 4096;
// Walks over segments, chunks and boxes stop after this many steps, so a hostile file cannot make
// the lookup crawl through it a byte at a time.
constexpr int MAX_STEPS = 65536;
constexpr std::uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// A window [offset, offset + length) of another source.
class SliceSource final : public ByteSource {
public:
    // Both bounds are clamped to the base, so a window past the end is empty. With a base of 100
    // bytes, offset 90 and length 20 give offset 90 and length 10.
    SliceSource(const ByteSource& base, std::uint64_t offset, std::uint64_t length)
        : base_(base), offset_(std::min(offset, base.size())), length_(std::min(length, base.size() - offset_)) {}
    std::uint64_t size() const override { return length_; }
    Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
        // The test is written as out.size() > length_ - offset so the sum offset + out.size()
        // cannot wrap. Reads that leave the window fail with the short-read text.
        if (offset > length_ || out.size() > length_ - offset) return fail(image_detail::SHORT_READ_TEXT);
        return base_.read_at(offset_ + offset, out);
    }

private:
    const ByteSource& base_;
    std::uint64_t offset_;
    std::uint64_t length_;
};

// Gives false when `bytes` is too short to hold `text` at `at`, so callers can pass heads of any
// length.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view text, std::size_t at = 0) {
    return bytes.size() >= at + text.size() && std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}

std::uint32_t be32(const std::uint8_t* b) { return load_u32(b, ByteOrder::Big); }
std::uint32_t le32(const std::uint8_t* b) { return load_u32(b, ByteOrder::Little); }

// Reads 1 to 8 big-endian bytes, so bytes 0x01 0x02 give 258. It gives nullopt on a failed read,
// on more than 8 bytes, or on a value above 32 bits. Zero bytes give 0.
std::optional<std::uint32_t> read_be(const ByteSource& source, std::uint64_t offset, std::size_t bytes) {
    std::uint8_t b[8] = {};
    if (bytes > 8 || !source.read_at(offset, std::span(b, bytes))) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value = value << 8 | b[i];
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Starts just after the two SOI bytes and walks marker segments until APP1 "Exif", SOS or EOI.
std::uint32_t jpeg_orientation(const ByteSource& source) {
    std::uint64_t at = 2;
    for (int step = 0; step < MAX_STEPS; ++step) {
        std::uint8_t marker[4];
        if (!source.read_at(at, std::span(marker, 2)) || marker[0] != 0xFF) return UPRIGHT;
        // A 0xFF fill byte before a marker is skipped one byte at a time.
        if (marker[1] == 0xFF) { ++at; continue; }
        // SOI, TEM and RST0 to RST7 have no length field, so only their two marker bytes are
        // passed.
        if (marker[1] == 0xD8 || marker[1] == 0x01 || (marker[1] >= 0xD0 && marker[1] <= 0xD7)) { at += 2; continue; }
        if (marker[1] == 0xDA || marker[1] == 0xD9) return UPRIGHT;  // image data starts: no EXIF before it
        if (!source.read_at(at + 2, std::span(marker + 2, 2))) return UPRIGHT;
        // The length counts its own two bytes but not the marker's, which is why the next segment
        // is at at + 2 + length.
        std::uint32_t length = std::uint32_t{marker[2]} << 8 | marker[3];
        if (length < 2) return UPRIGHT;
        // The TIFF structure starts after marker (2), length (2) and "Exif\0\0" (6), at at + 10.
        // Its size is length − 8, so a length of 100 gives a 92-byte slice.
        if (marker[1] == 0xE1 && length >= 8) {
            std::uint8_t id[6];
            if (source.read_at(at + 4, id) && std::memcmp(id, "Exif\0\0", 6) == 0)
                return tiff_orientation(SliceSource(source, at + 10, length - 8));
        }
        at += 2 + length;
    }
    return UPRIGHT;
}

// Chunks follow the 8-byte signature. Each chunk has a 4-byte length, a 4-byte type, its data and
// a 4-byte CRC, hence the step of length + 12. eXIf data begins right after the type.
std::uint32_t png_orientation(const ByteSource& source) {
    std::uint64_t at = 8;
    for (int step = 0; step < MAX_STEPS; ++step) {
        std::uint8_t header[8];
        if (!source.read_at(at, header)) return UPRIGHT;
        std::uint32_t length = be32(header);
        if (std::memcmp(header + 4, "eXIf", 4) == 0) return tiff_orientation(SliceSource(source, at + 8, length));
        if (std::memcmp(header + 4, "IEND", 4) == 0) return UPRIGHT;
        at += std::uint64_t{length} + 12;
    }
    return UPRIGHT;
}

// Chunks start after the 12-byte RIFF header. Each has a four-character type and a little-endian
// size, and odd-sized data is followed by one pad byte, which (length & 1) adds.
std::uint32_t webp_orientation(const ByteSource& source) {
    std::uint64_t at = 12;
    for (int step = 0; step < MAX_STEPS; ++step) {
        std::uint8_t header[8];
        if (!source.read_at(at, header)) return UPRIGHT;
        std::uint32_t length = le32(header + 4);
        if (std::memcmp(header, "EXIF", 4) == 0) {
            // Some writers keep the JPEG "Exif\0\0" prefix in the chunk.
            std::uint8_t id[6] = {};
            bool prefixed = source.read_at(at + 8, id) && std::memcmp(id, "Exif\0\0", 6) == 0;
            // With the prefix, the TIFF data starts 6 bytes later and is 6 bytes shorter. A chunk
            // shorter than 6 gives an empty slice, which reads as upright.
            return prefixed ? tiff_orientation(SliceSource(source, at + 14, length >= 6 ? length - 6 : 0))
                            : tiff_orientation(SliceSource(source, at + 8, length));
        }
        at += 8 + std::uint64_t{length} + (length & 1);
    }
    return UPRIGHT;
}

// ---- HEIF: ftyp brands, then meta → iinf (the Exif item's id) and iloc (its place in the file)

struct Box {
    std::uint64_t start = 0;    // first byte of the content (after size and type)
    std::uint64_t end = 0;      // one past the last byte
    std::array<char, 4> type{};
};

// A size of 1 means a 64-bit size follows and the content starts 16 bytes in. A size of 0 means
// the box runs to `limit`. At 100 with size 24, start is 108 and end is 124. A size smaller than
// the header, or one reaching past `limit`, gives nullopt.
std::optional<Box> box_at(const ByteSource& source, std::uint64_t at, std::uint64_t limit) {
    std::uint8_t header[16];
    if (at + 8 > limit || !source.read_at(at, std::span(header, 8))) return std::nullopt;
    Box box;
    std::memcpy(box.type.data(), header + 4, 4);
    std::uint64_t size = be32(header);
    box.start = at + 8;
    if (size == 1) {
        if (!source.read_at(at + 8, std::span(header + 8, 8))) return std::nullopt;
        size = std::uint64_t{be32(header + 8)} << 32 | be32(header + 12);
        box.start = at + 16;
    } else if (size == 0) {
        size = limit - at;
    }
    if (size < box.start - at || size > limit - at) return std::nullopt;
    box.end = at + size;
    return box;
}

// Scans sibling boxes from `from` to `limit` and returns the first of `type`. A malformed box ends
// the scan, so boxes after it are never reached.
std::optional<Box> find_box(const ByteSource& source, std::uint64_t from, std::uint64_t limit, std::string_view type) {
    std::uint64_t at = from;
    for (int step = 0; step < MAX_STEPS && at < limit; ++step) {
        std::optional<Box> box = box_at(source, at, limit);
        if (!box) return std::nullopt;
        if (std::memcmp(box->type.data(), type.data(), 4) == 0) return box;
        at = box->end;
    }
    return std::nullopt;
}

// Only files whose ftyp lists one of these brands are searched for meta.
constexpr std::string_view HEIF_EXIF_BRANDS[] = {"mif1", "msf1"};

bool heif_brand(const ByteSource& source) {
    std::uint8_t head[HEAD_BYTES];
    std::span<std::uint8_t> bytes(head, static_cast<std::size_t>(std::min<std::uint64_t>(source.size(), HEAD_BYTES)));
    return source.read_at(0, bytes) && image_detail::ftyp_lists(bytes, HEIF_EXIF_BRANDS);
}

// iinf is a full box: version and flags take 4 bytes, then the entry count takes 2 bytes in
// version 0 and 4 otherwise. For infe version 2 or higher, the item id (2 bytes in version 2, else
// 4) and a 2-byte protection index come before the item type. Older infe versions are passed over.
std::optional<std::uint32_t> exif_item_id(const ByteSource& source, const Box& iinf) {
    std::optional<std::uint32_t> version = read_be(source, iinf.start, 1);
    if (!version) return std::nullopt;
    std::uint64_t at = iinf.start + 4 + (*version == 0 ? 2 : 4);
    while (std::optional<Box> infe = find_box(source, at, iinf.end, "infe")) {
        std::optional<std::uint32_t> infe_version = read_be(source, infe->start, 1);
        if (infe_version && *infe_version >= 2) {
            std::size_t id_bytes = *infe_version == 2 ? 2 : 4;
            std::optional<std::uint32_t> id = read_be(source, infe->start + 4, id_bytes);
            std::uint8_t type[4];
            if (id && source.read_at(infe->start + 4 + id_bytes + 2, type) && std::memcmp(type, "Exif", 4) == 0)
                return id;
        }
        at = infe->end;
    }
    return std::nullopt;
}

struct Extent {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// After version and flags, one 16-bit field holds four nibbles: offset, length and base-offset
// sizes, then the index size, which counts only from version 1. For example, 0x4400 means 4-byte
// offsets and lengths and no base or index.
std::optional<Extent> item_extent(const ByteSource& source, const Box& iloc, std::uint32_t item) {
    std::optional<std::uint32_t> version = read_be(source, iloc.start, 1);
    std::optional<std::uint32_t> sizes = read_be(source, iloc.start + 4, 2);
    if (!version || !sizes || *version > 2) return std::nullopt;
    std::size_t offset_size = *sizes >> 12, length_size = *sizes >> 8 & 15, base_size = *sizes >> 4 & 15;
    std::size_t index_size = *version >= 1 ? *sizes & 15 : 0;
    std::uint64_t at = iloc.start + 6;
    std::size_t id_bytes = *version == 2 ? 4 : 2;
    std::optional<std::uint32_t> count = read_be(source, at, id_bytes);
    if (!count) return std::nullopt;
    at += id_bytes;
    for (std::uint32_t i = 0; i < *count && at < iloc.end; ++i) {
        std::optional<std::uint32_t> id = read_be(source, at, id_bytes);
        at += id_bytes;
        // The construction method field exists only from version 1, so version 0 items count as
        // method 0.
        std::optional<std::uint32_t> method = std::uint32_t{0};
        if (*version >= 1) { method = read_be(source, at, 2); at += 2; }
        at += 2;  // data reference index
        std::optional<std::uint32_t> base = base_size ? read_be(source, at, base_size) : std::uint32_t{0};
        at += base_size;
        std::optional<std::uint32_t> extents = read_be(source, at, 2);
        at += 2;
        if (!id || !method || !base || !extents) return std::nullopt;
        std::uint64_t per_extent = index_size + offset_size + length_size;
        if (*id == item) {
            // Only method 0, data at a file offset, is followed. Only the first extent of the item
            // is read.
            if ((*method & 15) != 0 || *extents == 0) return std::nullopt;  // only items stored in the file itself
            std::optional<std::uint32_t> offset = offset_size ? read_be(source, at + index_size, offset_size) : 0u;
            std::optional<std::uint32_t> length =
                length_size ? read_be(source, at + index_size + offset_size, length_size) : 0u;
            if (!offset || !length) return std::nullopt;
            return Extent{std::uint64_t{*base} + *offset, *length};
        }
        // Passes over the extents of an item that is not the one wanted, using the sizes read from
        // the nibbles.
        at += per_extent * *extents;
    }
    return std::nullopt;
}

std::uint32_t heif_orientation(const ByteSource& source) {
    std::optional<Box> meta = find_box(source, 0, source.size(), "meta");
    if (!meta) return UPRIGHT;
    // iinf and iloc are looked for among meta's children, which begin after meta's 4 bytes of
    // version and flags.
    std::uint64_t children = meta->start + 4;  // meta is a full box
    std::optional<Box> iinf = find_box(source, children, meta->end, "iinf");
    std::optional<Box> iloc = find_box(source, children, meta->end, "iloc");
    if (!iinf || !iloc) return UPRIGHT;
    std::optional<std::uint32_t> item = exif_item_id(source, *iinf);
    if (!item) return UPRIGHT;
    std::optional<Extent> extent = item_extent(source, *iloc, *item);
    if (!extent || extent->length < 4) return UPRIGHT;
    // The item starts with the offset of the TIFF header from the end of that 4-byte field.
    std::optional<std::uint32_t> skip = read_be(source, extent->offset, 4);
    // The guard keeps the length below from going negative. An extent of 100 bytes with a skip of
    // 6 gives a slice at offset + 10 of 90 bytes.
    if (!skip || *skip > extent->length - 4) return UPRIGHT;
    return tiff_orientation(SliceSource(source, extent->offset + 4 + *skip, extent->length - 4 - *skip));
}

}  // namespace

// The header is a byte-order mark, the number 42 and the offset of IFD0. Only IFD0's first
// Orientation entry is read, and its first value is returned as stored.
std::uint32_t tiff_orientation(const ByteSource& tiff) {
    std::uint8_t head[8];
    if (!tiff.read_at(0, head)) return UPRIGHT;
    std::optional<ByteOrder> order = tiff_byte_order(head);
    if (!order || load_u16(head + 2, *order) != 42) return UPRIGHT;
    TiffReader reader(tiff, *order);
    std::optional<TiffIfd> ifd0 = reader.ifd_at(load_u32(head + 4, *order), MAX_EXIF_ENTRIES);
    if (!ifd0) return UPRIGHT;
    for (const TiffEntry& entry : ifd0->entries) {
        if (entry.tag != ORIENTATION_TAG) continue;
        // Only BYTE, SHORT and LONG values are read. An entry of any other type gives upright.
        std::uint64_t size = entry.type == 1 ? 1 : entry.type == 3 ? 2 : entry.type == 4 ? 4 : 0;  // BYTE, SHORT, LONG
        if (entry.count == 0 || size == 0) return UPRIGHT;
        // Values that fit in four bytes sit in the field itself, longer ones at the offset it holds.
        std::uint8_t first[4];
        // A single SHORT takes 2 bytes, fits the 4-byte field, and is read from there.
        if (size * entry.count <= 4) {
            std::copy(entry.field, entry.field + 4, first);
        } else if (!tiff.read_at(load_u32(entry.field, *order), std::span(first, size))) {
            return UPRIGHT;
        }
        return size == 1 ? first[0] : size == 2 ? load_u16(first, *order) : load_u32(first, *order);
    }
    return UPRIGHT;
}

// Reads up to 16 bytes. Each signature test only compares what is present, so a short file simply
// matches nothing.
std::uint32_t exif_orientation(const ByteSource& source) {
    std::uint8_t head_bytes[16] = {};
    std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(source.size(), sizeof head_bytes));
    if (!source.read_at(0, std::span(head_bytes, got))) return UPRIGHT;
    std::span<const std::uint8_t> head(head_bytes, got);
    if (starts_with(head, std::string_view("II*\0", 4)) || starts_with(head, std::string_view("MM\0*", 4)))
        return tiff_orientation(source);
    if (got >= 2 && head[0] == 0xFF && head[1] == 0xD8) return jpeg_orientation(source);
    if (got >= 8 && std::memcmp(head.data(), PNG_SIGNATURE, 8) == 0) return png_orientation(source);
    if (starts_with(head, "RIFF") && starts_with(head, "WEBP", 8)) return webp_orientation(source);
    // In ISO base media files, the 4-byte size of the first box comes before its "ftyp" type,
    // hence the test at offset 4.
    if (starts_with(head, "ftyp", 4) && heif_brand(source)) return heif_orientation(source);
    return UPRIGHT;
}

// A file that cannot be opened gives upright, like every other failure here.
std::uint32_t exif_orientation(const std::filesystem::path& path) {
    Result<std::unique_ptr<FileSource>> file = FileSource::open(path);
    if (!file) return UPRIGHT;
    return exif_orientation(**file);
}
