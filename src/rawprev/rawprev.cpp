// raw_preview: collects JPEG candidates from the TIFF directories or the RAF header, falls back to a
// scan for JPEG marker chains, and decodes the longest stream that decodes. Every offset in the file is
// checked against the file before it is used; the limits below bound the work on hostile files.
#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "rawprev/rawprev.h"

namespace {

constexpr std::size_t HEAD_BYTES = 92;
constexpr std::size_t MAX_IFDS = 64;
constexpr std::uint32_t MAX_IFD_ENTRIES = 1000;
constexpr std::uint32_t MAX_SUB_IFDS = 16;
constexpr std::uint64_t MIN_CANDIDATE = 4;
constexpr std::uint64_t MAX_CANDIDATE = 67108864;
constexpr std::uint64_t MAX_SCAN_FILE = 268435456;
constexpr std::size_t MIN_SCANNED_STREAM = 65536;  // kept only when longer
constexpr std::size_t MAX_DECODE_TRIES = 32;  // cameras embed two or three previews
constexpr char RAF_MAGIC[] = "FUJIFILMCCD-RAW";

enum Tag : std::uint16_t {
    PANASONIC_JPEG = 46,
    COMPRESSION = 259,
    STRIP_OFFSETS = 273,
    STRIP_BYTE_COUNTS = 279,
    SUB_IFDS = 330,
    JPEG_OFFSET = 513,
    JPEG_LENGTH = 514,
};

struct Candidate {
    std::uint64_t offset;
    std::uint64_t length;
};

// The notes one IFD leaves behind.
struct IfdNotes {
    std::uint32_t compression = 0, strip_offset = 0, strip_length = 0, jpeg_offset = 0, jpeg_length = 0;
};

void walk_tiff(const ByteSource& file, ByteOrder order, std::vector<Candidate>& found) {
    TiffReader reader(file, order);
    std::optional<std::uint32_t> first = reader.u32_at(4);
    if (!first) return;
    std::vector<std::uint64_t> stack{*first};
    std::set<std::uint64_t> visited;
    while (!stack.empty()) {
        std::uint64_t offset = stack.back();
        stack.pop_back();
        if (offset < 8 || offset >= file.size() || !visited.insert(offset).second || visited.size() > MAX_IFDS)
            continue;
        std::optional<TiffIfd> ifd = reader.ifd_at(offset, MAX_IFD_ENTRIES);
        if (!ifd) continue;
        IfdNotes notes;
        for (const TiffEntry& entry : ifd->entries) {
            switch (entry.tag) {
                case PANASONIC_JPEG: found.push_back({entry.value, entry.count}); break;
                case COMPRESSION: notes.compression = entry.value; break;
                case STRIP_OFFSETS: if (entry.count == 1) notes.strip_offset = entry.value; break;
                case STRIP_BYTE_COUNTS: if (entry.count == 1) notes.strip_length = entry.value; break;
                case SUB_IFDS:
                    if (entry.count == 1) {
                        stack.push_back(entry.value);
                    } else if (auto subs = reader.u32_array_at(entry.value, std::min(entry.count, MAX_SUB_IFDS))) {
                        stack.insert(stack.end(), subs->begin(), subs->end());
                    }
                    break;
                case JPEG_OFFSET: notes.jpeg_offset = entry.value; break;
                case JPEG_LENGTH: notes.jpeg_length = entry.value; break;
                default: break;
            }
        }
        if (notes.jpeg_offset && notes.jpeg_length) found.push_back({notes.jpeg_offset, notes.jpeg_length});
        if ((notes.compression == 6 || notes.compression == 7) && notes.strip_offset && notes.strip_length)
            found.push_back({notes.strip_offset, notes.strip_length});
        stack.push_back(ifd->next);
    }
}

std::vector<Candidate> find_candidates(const ByteSource& file, std::span<const std::uint8_t> head) {
    std::vector<Candidate> found;
    std::optional<ByteOrder> order = tiff_byte_order(head);
    if (head.size() >= 8 && order) {
        walk_tiff(file, *order, found);
    } else if (head.size() >= HEAD_BYTES && std::memcmp(head.data(), RAF_MAGIC, sizeof RAF_MAGIC - 1) == 0) {
        found.push_back({load_u32(head.data() + 84, ByteOrder::Big), load_u32(head.data() + 88, ByteOrder::Big)});
    }
    return found;
}

// A stream is a place in a byte source (the file, or the whole file read for the marker scan); its
// bytes are read only when it is tried, so hostile files cannot make many large copies live at once.
struct Stream {
    std::uint64_t offset;
    std::uint64_t length;
};

// The candidates that lie inside the file, have an allowed length and begin with FF D8, in order.
std::vector<Stream> check_candidates(const ByteSource& file, const std::vector<Candidate>& candidates) {
    std::vector<Stream> streams;
    for (const Candidate& c : candidates) {
        std::uint64_t end = c.offset + c.length < c.offset ? UINT64_MAX : c.offset + c.length;
        if (c.length < MIN_CANDIDATE || c.length > MAX_CANDIDATE || end > file.size()) continue;
        std::uint8_t start[2];
        if (!file.read_at(c.offset, start) || start[0] != 0xFF || start[1] != 0xD8) continue;
        streams.push_back({c.offset, c.length});
    }
    return streams;
}

// Work left to the marker scan, counted in marker steps and bytes searched. Walks that fail restart
// one byte later, so a crafted file (FF D8 repeated, say) could make the scan quadratic; the budget
// keeps it linear. Real files need about one step per byte, far below it.
struct ScanBudget {
    std::uint64_t left;
    bool spent() const { return left == 0; }
    void take(std::uint64_t steps) { left = steps >= left ? 0 : left - steps; }
};

// The first position from q on that holds FF followed by a byte other than 00 and D0 to D7 (a marker
// that ends entropy-coded data), or nothing.
std::optional<std::size_t> next_marker(std::span<const std::uint8_t> data, std::size_t q, ScanBudget& budget) {
    std::size_t n = data.size();
    while (q + 1 < n) {
        const void* found = std::memchr(data.data() + q, 0xFF, n - 1 - q);
        if (!found) return std::nullopt;
        std::size_t at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - data.data());
        budget.take(at - q + 1);
        if (budget.spent()) return std::nullopt;
        std::uint8_t next = data[at + 1];
        if (next != 0x00 && (next < 0xD0 || next > 0xD7)) return at;
        q = at + 1;
    }
    return std::nullopt;
}

// Walks the marker chain of a JPEG starting at p; the position of its end-of-image marker, or nothing.
std::optional<std::size_t> walk_markers(std::span<const std::uint8_t> data, std::size_t p, ScanBudget& budget) {
    std::size_t n = data.size(), q = p + 2;
    for (;;) {
        budget.take(1);
        if (budget.spent() || q + 1 >= n || data[q] != 0xFF) return std::nullopt;
        std::uint8_t m = data[q + 1];
        if (m == 0xFF) { q += 1; continue; }
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) { q += 2; continue; }
        if (m == 0xD9) return q;
        if (q + 3 >= n) return std::nullopt;
        std::size_t length = std::size_t{data[q + 2]} << 8 | data[q + 3];
        if (length < 2) return std::nullopt;
        q += 2 + length;
        if (m != 0xDA) continue;
        std::optional<std::size_t> marker = next_marker(data, q, budget);  // past the entropy-coded data
        if (!marker) return std::nullopt;
        q = *marker;
    }
}

std::vector<Stream> scan_markers(std::span<const std::uint8_t> data) {
    std::vector<Stream> streams;
    ScanBudget budget{4 * std::uint64_t{data.size()} + (1u << 20)};
    std::size_t p = 0;
    while (p + 3 < data.size() && !budget.spent()) {
        const void* found = std::memchr(data.data() + p, 0xFF, data.size() - 3 - p);
        if (!found) break;
        p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - data.data());
        if (data[p + 1] != 0xD8 || data[p + 2] != 0xFF) { ++p; continue; }
        std::optional<std::size_t> end = walk_markers(data, p, budget);
        if (!end) { ++p; continue; }
        if (*end + 2 - p > MIN_SCANNED_STREAM) streams.push_back({p, *end + 2 - p});
        p = *end + 2;
    }
    return streams;
}

// Identical candidates decode alike, so each is tried once; and hostile files with thousands of
// distinct candidates cannot keep the decoder busy for long: only the longest few are tried.
void keep_distinct_longest(std::vector<Stream>& streams) {
    std::vector<Stream> distinct;
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    for (const Stream& s : streams)
        if (seen.insert({s.offset, s.length}).second) distinct.push_back(s);
    std::stable_sort(distinct.begin(), distinct.end(), [](const Stream& a, const Stream& b) { return a.length > b.length; });
    if (distinct.size() > MAX_DECODE_TRIES) distinct.resize(MAX_DECODE_TRIES);
    streams = std::move(distinct);
}

Result<Image> decode_best(const ByteSource& file, const ByteSource& bytes, std::vector<Stream>& streams,
                          DecodeHint hint) {
    keep_distinct_longest(streams);
    std::string error = NO_EMBEDDED_PREVIEW_TEXT;
    std::vector<std::uint8_t> data;
    // The decoder turns the rows as they arrive, so the orientation is known before each stream decodes.
    const std::uint32_t file_orientation = exif_orientation(file);
    for (const Stream& stream : streams) {
        data.resize(stream.length);
        if (!bytes.read_at(stream.offset, data)) continue;  // a candidate that cannot be read is dropped
        hint.orientation = file_orientation != 1 ? file_orientation : exif_orientation(MemorySource(data));
        Result<Image> image = decode_jpeg(data, hint);
        if (image) return image;
        error = image.error();
    }
    return fail(error);
}

}  // namespace

Result<Image> raw_preview_from(const ByteSource& file, DecodeHint hint) {
    std::uint8_t head_bytes[HEAD_BYTES];
    std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), HEAD_BYTES));
    TRY(file.read_at(0, std::span(head_bytes, got)));
    std::vector<Stream> streams = check_candidates(file, find_candidates(file, std::span(head_bytes, got)));
    if (!streams.empty() || file.size() > MAX_SCAN_FILE) return decode_best(file, file, streams, hint);
    std::vector<std::uint8_t> whole(file.size());
    TRY(file.read_at(0, whole));
    streams = scan_markers(whole);
    return decode_best(file, MemorySource(whole), streams, hint);
}

Result<Image> raw_preview(const std::filesystem::path& path, DecodeHint hint) {
    std::unique_ptr<FileSource> file = TRY(FileSource::open(path));
    return raw_preview_from(*file, hint);
}
