// The payload module: everything the page needs to browse one library, read from the index in one
// pass over its rows (build_payload) and written as one compact JSON object (payload_to_json).
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/db.h"
#include "lib/library.h"
#include "lib/result.h"
#include "lib/text_arena.h"

// One row of the payload query, as views of the row's texts: valid until the statement steps again.
struct AssetRow {
    std::string_view dir;
    std::string_view name;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    std::int64_t cat = 0;
    std::int64_t thumb = 0;
    std::string_view hash;
    std::string_view ext;
    std::optional<std::string_view> media;
};

// Reads columns 0..8 as text, text, integer x4, text, text, optional text; another type is an error.
Result<AssetRow> asset_from_row(const Statement& row);

// One file as the page receives it, a JSON array of 13 values. Its texts lie in the payload's arena;
// the media parts are kept as the JSON text of their values, copied from the stored media facts.
struct FileRow {
    std::uint32_t dir_index = 0;
    TextRef name;
    TextRef hash;
    TextRef summary_json;  // [dur,w,h,codec]; empty for the number 0
    TextRef tags_json;     // [title,artist,album,sr,ch,br] of audio files; empty for the number 0
    TextRef peaks;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    std::int64_t cat = 0;
    std::int64_t thumb = 0;
};

struct CountAndSize {
    std::int64_t n = 0;
    std::int64_t size = 0;
};

struct FolderStat {
    std::string name;
    CountAndSize count;
};

struct ExtCount {
    std::string ext;
    std::int64_t n = 0;
};

struct YearCount {
    std::int64_t year = 0;
    std::int64_t n = 0;
};

struct PayloadStats {
    std::array<CountAndSize, 10> cats{};
    std::vector<ExtCount> exts;  // most frequent first, at most MAX_EXT_COUNTS
    std::string lib_name;
    std::vector<FolderStat> libs;  // most files first
    bool online = false;
    std::int64_t playable = 0;
    std::string root;
    std::int64_t scan = 0;
    std::int64_t size = 0;
    std::int64_t thumbs = 0;
    std::int64_t total = 0;
    std::vector<YearCount> years;  // ascending
};

struct Payload {
    std::vector<std::string> dirs;
    std::vector<FileRow> files;
    TextArena texts;  // the texts of the file rows, a few large blocks instead of an allocation each
    PayloadStats stats;
};

inline constexpr size_t MAX_EXT_COUNTS = 18;

// Reads the library's rows ordered by folder and name (byte order of the texts; rows with equal folder
// and name in the order the table keeps them) and derives the payload. The caller holds the database
// lock; a large library is read through further read-only connections beside `conn` (see
// ReadConnection), unless `conn` has a transaction open. Fails with the database's text, that of the
// first failing row in that order; no partial payload is returned.
Result<Payload> build_payload(sqlite3* conn, const Library& library);

// The compact JSON text of the payload: dirs, files, stats, cats, lics; map-like objects with their
// keys in ascending byte order.
std::string payload_to_json(const Payload& payload);

// The calendar year (UTC) of a modification time; zero and negative times count under 1970.
std::int64_t year_of(std::int64_t mtime);
