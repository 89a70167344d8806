// Working out an asset answer on a worker thread: the allow-list check, the open without links, the
// regular-file check, ETag and Last-Modified, If-Range, coalesced ranges, and the multipart layout,
// whose parts are read from the file only as they are sent.
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libsoup/soup.h>

#include <fmt/format.h>

#include <cerrno>
#include <stdexcept>

#include "platform/platform.h"
#include "shell/asset_answer.h"

namespace {

// More parts than this are answered as the one span that covers them: each part costs a head.
constexpr std::size_t MULTIPART_MAX_PARTS = 64;
constexpr std::size_t BOUNDARY_BYTES = 24;
constexpr const char* FILE_ENDED_EARLY_TEXT = "the file ended before its answer did";
constexpr std::string_view WEAK_TAG_PREFIX = "W/";
// A document from a library may run its scripts but never with the asset origin's rights, however
// it is opened (in a frame or by a navigation of its own), and may reach nothing but the asset server:
// every kind of load falls back to default-src; inline scripts and styles of saved pages still run.
// The base is named in full rather than as 'self', whose meaning in a sandboxed (opaque) origin is
// not the server's. {0} is the asset base.
constexpr const char* DOCUMENT_POLICY_TEXT =
    "sandbox allow-scripts; default-src {0}; script-src {0} 'unsafe-inline' 'unsafe-eval'; "
    "style-src {0} 'unsafe-inline'; img-src {0} data: blob:; media-src {0} data: blob:; font-src {0} data:; "
    "object-src 'none'; form-action 'none'; base-uri {0}";
// The policy says nothing to a picture or a sound; the engine may run scripts in far more types than
// HTML, XHTML and SVG (XML with XHTML inside, web archives), so every answer carries it but a PDF's.
constexpr std::string_view UNSANDBOXED_TYPE = "application/pdf";

std::string mime_type_of(const std::string& path) {
    gboolean uncertain = FALSE;
    g_autofree char* type = g_content_type_guess(path.c_str(), nullptr, 0, &uncertain);
    g_autofree char* mime = type ? g_content_type_get_mime_type(type) : nullptr;
    return mime ? mime : "application/octet-stream";
}

// Strong: size and modification time to the nanosecond, so a rewrite in the same second differs.
std::string entity_tag(const struct stat& info) {
    return fmt::format("\"{:x}-{:x}.{:x}\"", info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
}

std::string http_date(std::int64_t seconds) {
    g_autoptr(GDateTime) time = g_date_time_new_from_unix_utc(seconds);
    g_autofree char* text = time ? soup_date_time_to_string(time, SOUP_DATE_HTTP) : nullptr;
    return text ? text : "";
}

// Whether the ranges still apply: the If-Range validator names the file as it is now. A weak tag
// never matches; a date matches only the file's modification second exactly.
bool if_range_holds(const std::string& validator, const std::string& tag, std::int64_t modified) {
    if (validator.starts_with(WEAK_TAG_PREFIX)) return false;
    if (validator.starts_with('"')) return validator == tag;
    g_autoptr(GDateTime) date = soup_date_time_new_from_http_string(validator.c_str());
    return date && g_date_time_to_unix(date) == modified;
}

// Fills `out` from `offset`; false when the file ends first (it shrank under the answer) or fails
// to read (its drive went away).
bool read_fully(int fd, std::string& out, std::int64_t offset) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        ssize_t got = ::pread(fd, out.data() + filled, out.size() - filled, offset + static_cast<std::int64_t>(filled));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

std::int64_t span_length(const Span& span) { return span.end - span.start + 1; }

std::int64_t piece_length(const BodyPiece& piece) {
    return piece.file_span ? span_length(*piece.file_span) : static_cast<std::int64_t>(piece.text.size());
}

AssetAnswer refused(unsigned status) {
    AssetAnswer answer;
    answer.status = status;
    return answer;
}

void answer_spans(AssetAnswer& answer, const std::vector<Span>& asked, std::int64_t size, const std::string& type) {
    std::vector<Span> parts = coalesce(asked);
    if (parts.size() > MULTIPART_MAX_PARTS) parts = {covering_span(parts)};
    answer.status = 206;
    if (parts.size() == 1) {
        answer.headers.emplace_back("Content-Type", type);
        answer.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", parts[0].start, parts[0].end, size));
        answer.body.push_back({"", parts[0]});
        return;
    }
    std::string boundary = random_hex(BOUNDARY_BYTES);
    answer.headers.emplace_back("Content-Type", fmt::format("multipart/byteranges; boundary={}", boundary));
    std::string separator;
    for (const Span& part : parts) {
        answer.body.push_back({fmt::format("{}--{}\r\nContent-Type: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n", separator,
                                           boundary, type, part.start, part.end, size),
                               std::nullopt});
        answer.body.push_back({"", part});
        separator = "\r\n";
    }
    answer.body.push_back({fmt::format("\r\n--{}--\r\n", boundary), std::nullopt});
}

}  // namespace

std::string document_policy(std::string_view asset_base) {
    return fmt::format(fmt::runtime(DOCUMENT_POLICY_TEXT), asset_base);
}

AssetAnswer plan_answer(const AssetAllowList& allow_list, const AssetRequest& request, std::string_view policy) {
    auto path = allow_list.checked(request.path);
    if (!path) return refused(403);
    auto fd = open_unlinked_for_reading(*path);
    if (!fd) return refused(404);
    AssetAnswer answer;
    answer.file = Fd(*fd);
    struct stat info {};
    if (::fstat(answer.file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return refused(404);

    const std::int64_t size = info.st_size;
    const std::string type = mime_type_of(path->string());
    const std::string tag = entity_tag(info);
    answer.headers = {{"Accept-Ranges", "bytes"}, {"ETag", tag}, {"Last-Modified", http_date(info.st_mtim.tv_sec)}};
    if (type != UNSANDBOXED_TYPE) answer.headers.emplace_back("Content-Security-Policy", std::string(policy));

    bool ranges_apply = !request.if_range || if_range_holds(*request.if_range, tag, info.st_mtim.tv_sec);
    RangeAnswer range = ranges_apply ? parse_range(request.range ? request.range->c_str() : nullptr, size) : RangeAnswer{};
    if (range.kind == RangeKind::Unsatisfiable) {
        answer.status = 416;
        answer.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
        return answer;
    }
    if (range.kind == RangeKind::Partial) {
        answer_spans(answer, range.spans, size, type);
    } else {
        answer.status = 200;
        answer.headers.emplace_back("Content-Type", type);
        if (size > 0) answer.body.push_back({"", Span{0, size - 1}});
    }
    for (const BodyPiece& piece : answer.body) answer.content_length += piece_length(piece);
    if (request.head) answer.body.clear();
    return answer;
}

bool body_sent(const AssetAnswer& answer, const BodyCursor& cursor) { return cursor.piece >= answer.body.size(); }

Result<std::string> next_chunk(const AssetAnswer& answer, BodyCursor& cursor, std::size_t limit) {
    const BodyPiece& piece = answer.body.at(cursor.piece);
    std::int64_t left = piece_length(piece) - cursor.offset;
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(limit)));
    std::string chunk;
    if (piece.file_span) {
        chunk.resize(want);
        if (!read_fully(answer.file.get(), chunk, piece.file_span->start + cursor.offset))
            return fail(FILE_ENDED_EARLY_TEXT);
    } else {
        chunk = piece.text.substr(static_cast<std::size_t>(cursor.offset), want);
    }
    cursor.offset += static_cast<std::int64_t>(want);
    if (cursor.offset >= piece_length(piece)) cursor = BodyCursor{cursor.piece + 1, 0};
    return chunk;
}

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> random(bytes);
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) throw std::runtime_error("no random bytes");
    std::string out;
    for (unsigned char byte : random) out += fmt::format("{:02x}", byte);
    return out;
}
