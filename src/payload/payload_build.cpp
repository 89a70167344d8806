// build_payload: one read of the library's rows in the order the table keeps them (a large library in
// ranges of that order read side by side, each on a connection of its own, and joined in order),
// sorted in memory by folder and name, and passes that derive the folder list, the file rows and the
// statistics, with hash maps for folders, top-level folders and extensions.
#include <nlohmann/json.hpp>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <unordered_map>

#include "lib/bounded_json.h"
#include "lib/large_pages.h"
#include "payload/payload.h"

namespace {

// For a library of a million files SQLite's own ORDER BY over rows this wide costs more than reading
// them (it sorts through temporary storage); the same order is made in memory from the rows as the
// table keeps them.
constexpr std::string_view SELECT_ASSETS =
    "SELECT dir,name,size,mtime,cat,thumb,hash,ext,media FROM asset WHERE lib_id=?1";
// The query's order, read only to name the first failing row of a damaged index as that order meets it.
constexpr std::string_view SELECT_ASSETS_IN_ORDER =
    "SELECT dir,name,size,mtime,cat,thumb,hash,ext,media FROM asset WHERE lib_id=?1 ORDER BY dir,name";
constexpr std::string_view COUNT_ASSETS = "SELECT count(*) FROM asset WHERE lib_id=?1";
// A range of the table's order; the folder index holds the rows of a library in that order.
constexpr std::string_view SELECT_ASSETS_IN_RANGE =
    "SELECT dir,name,size,mtime,cat,thumb,hash,ext,media FROM asset WHERE lib_id=?1 AND rowid BETWEEN ?2 AND ?3";
constexpr std::string_view COUNT_ASSETS_IN_RANGE = "SELECT count(*) FROM asset WHERE lib_id=?1 AND rowid BETWEEN ?2 AND ?3";
constexpr std::string_view FIRST_ROWID = "SELECT rowid FROM asset WHERE lib_id=?1 ORDER BY rowid LIMIT 1";
constexpr std::string_view LAST_ROWID = "SELECT rowid FROM asset WHERE lib_id=?1 ORDER BY rowid DESC LIMIT 1";
// Below this many rows per range, reading side by side gains less than opening the connections costs.
constexpr std::size_t ROWS_PER_RANGE = 32768;
constexpr std::size_t MAX_RANGES = 8;
constexpr std::string_view ROOT_FOLDER_NAME = "（根目录）";
constexpr std::string_view NO_EXTENSION = "(无扩展名)";
constexpr std::int64_t CAT_VIDEO = 2;
constexpr std::int64_t CAT_AUDIO = 3;

// Sums wrap instead of overflowing: a damaged row cannot make the arithmetic undefined.
std::int64_t add_wrapping(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

std::string dump_value(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// [v0,v1,...] of the object's values under `keys`; a missing key gives null.
std::string copied_values(const nlohmann::json& object, std::initializer_list<const char*> keys) {
    std::string json = "[";
    for (const char* key : keys) {
        if (json.size() > 1) json += ',';
        auto found = object.find(key);
        json += found == object.end() ? std::string("null") : dump_value(*found);
    }
    json += ']';
    return json;
}

// Places 7, 11 and 12 of a file row as JSON texts.
struct MediaCopy {
    std::string summary_json;
    std::string tags_json;
    std::string peaks;
};

// Copies from stored media facts; text that is not an object with `dur` (nested too deep to copy
// safely included) gives the empty texts that stand for 0, 0 and "".
MediaCopy copy_media(std::string_view media, std::int64_t cat) {
    MediaCopy copy;
    const auto value = parse_bounded_json(media);
    if (!value || !value->is_object() || !value->contains("dur")) return copy;
    copy.summary_json = copied_values(*value, {"dur", "w", "h", "codec"});
    if (cat == CAT_AUDIO) copy.tags_json = copied_values(*value, {"title", "artist", "album", "sr", "ch", "br"});
    auto peaks = value->find("peaks");
    if (peaks != value->end() && peaks->is_string()) copy.peaks = peaks->get<std::string>();
    return copy;
}

// Lookups by a view of a row's text without making a string of it first.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using TextIds = std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;

// Gives each distinct text a number in order of first appearance. Rows of one folder mostly come
// together, so the last text is checked before the map.
class Interner {
public:
    std::uint32_t id(std::string_view text) {
        if (!texts_.empty() && text == texts_[last_]) return last_;
        auto found = ids_.find(text);
        if (found == ids_.end()) {
            found = ids_.emplace(std::string(text), static_cast<std::uint32_t>(texts_.size())).first;
            texts_.emplace_back(text);
        }
        last_ = found->second;
        return last_;
    }
    const std::vector<std::string>& texts() const { return texts_; }
    std::vector<std::string>& texts() { return texts_; }

private:
    TextIds ids_;
    std::vector<std::string> texts_;
    std::uint32_t last_ = 0;
};

// Counts per key in order of first appearance, so that ties in the sorted lists come out the same
// way on every call.
template <class Value>
class OrderedCounts {
public:
    size_t slot(std::string_view key) {
        auto [it, added] = index_.try_emplace(std::string(key), entries_.size());
        if (added) entries_.emplace_back(std::string(key), Value{});
        return it->second;
    }
    Value& operator[](size_t slot) { return entries_[slot].second; }
    std::vector<std::pair<std::string, Value>>& entries() { return entries_; }

private:
    std::unordered_map<std::string, size_t> index_;
    std::vector<std::pair<std::string, Value>> entries_;
};

std::string_view top_folder(std::string_view dir) {
    const std::string_view first = dir.substr(0, dir.find('/'));
    return first.empty() ? ROOT_FOLDER_NAME : first;
}

// Moves element order[i] to place i for every i, following each cycle once; `order` is used up.
void permute(std::vector<FileRow>& files, std::vector<std::uint32_t>& order) {
    for (std::uint32_t start = 0; start < order.size(); ++start) {
        if (order[start] == start) continue;
        FileRow held = files[start];
        std::uint32_t at = start;
        while (order[at] != start) {
            const std::uint32_t from = order[at];
            files[at] = files[from];
            order[at] = at;
            at = from;
        }
        files[at] = held;
        order[at] = at;
    }
}

class PayloadBuilder {
public:
    explicit PayloadBuilder(std::size_t expected_rows) {
        reserve_large(payload_.files, expected_rows);
        reserve_large(ext_of_file_, expected_rows);
    }

    // Counts what does not depend on the order of the rows and keeps the file row, its folder
    // numbered in order of first appearance until finish() puts the folders in order.
    void add(const AssetRow& row) {
        PayloadStats& stats = payload_.stats;
        CountAndSize& slot = stats.cats[static_cast<size_t>(std::clamp<std::int64_t>(row.cat, 0, 9))];
        slot.n += 1;
        slot.size = add_wrapping(slot.size, row.size);
        stats.size = add_wrapping(stats.size, row.size);
        if (row.thumb > 0) stats.thumbs += 1;
        if (row.cat == CAT_VIDEO || row.cat == CAT_AUDIO) stats.playable += 1;
        years_[year_of(row.mtime)] += 1;

        FileRow file;
        file.dir_index = dirs_.id(row.dir);
        if (file.dir_index == folder_counts_.size()) folder_counts_.emplace_back();
        CountAndSize& folder = folder_counts_[file.dir_index];
        folder.n += 1;
        folder.size = add_wrapping(folder.size, row.size);
        ext_of_file_.push_back(exts_.id(row.ext.empty() ? NO_EXTENSION : row.ext));

        TextArena& texts = payload_.texts;
        file.name = texts.add(row.name);
        file.size = row.size;
        file.mtime = row.mtime;
        file.cat = row.cat;
        file.thumb = row.thumb;
        file.hash = texts.add(row.hash);
        if (row.media) stored_media_.push_back({static_cast<std::uint32_t>(payload_.files.size()), media_texts_.add(*row.media)});
        payload_.files.push_back(file);
    }

    // The media facts of the rows added so far are parsed on all processors; what they give goes into
    // the arena in row order.
    void copy_stored_media() {
        std::vector<MediaCopy> copies(stored_media_.size());
        tbb::parallel_for(std::size_t{0}, stored_media_.size(), [&](std::size_t i) {
            copies[i] = copy_media(media_texts_.view(stored_media_[i].text), payload_.files[stored_media_[i].file].cat);
        });
        TextArena& texts = payload_.texts;
        for (std::size_t i = 0; i < copies.size(); ++i) {
            FileRow& file = payload_.files[stored_media_[i].file];
            file.summary_json = texts.add(copies[i].summary_json);
            file.tags_json = texts.add(copies[i].tags_json);
            file.peaks = texts.add(copies[i].peaks);
        }
        stored_media_ = {};
        media_texts_ = {};
    }

    // Takes over the rows of `later`, which were read after this builder's rows, as if they had been
    // added here one by one.
    void append(PayloadBuilder&& later) {
        PayloadStats& stats = payload_.stats;
        const PayloadStats& more = later.payload_.stats;
        for (std::size_t i = 0; i < stats.cats.size(); ++i) {
            stats.cats[i].n += more.cats[i].n;
            stats.cats[i].size = add_wrapping(stats.cats[i].size, more.cats[i].size);
        }
        stats.size = add_wrapping(stats.size, more.size);
        stats.thumbs += more.thumbs;
        stats.playable += more.playable;
        for (auto [year, n] : later.years_) years_[year] += n;

        std::vector<std::uint32_t> dir_ids(later.folder_counts_.size());
        for (std::uint32_t i = 0; i < dir_ids.size(); ++i) {
            dir_ids[i] = dirs_.id(later.dirs_.texts()[i]);
            if (dir_ids[i] == folder_counts_.size()) folder_counts_.emplace_back();
            CountAndSize& folder = folder_counts_[dir_ids[i]];
            folder.n += later.folder_counts_[i].n;
            folder.size = add_wrapping(folder.size, later.folder_counts_[i].size);
        }
        std::vector<std::uint32_t> ext_ids(later.exts_.texts().size());
        for (std::uint32_t i = 0; i < ext_ids.size(); ++i) ext_ids[i] = exts_.id(later.exts_.texts()[i]);
        for (std::uint32_t ext : later.ext_of_file_) ext_of_file_.push_back(ext_ids[ext]);

        const auto first_file = static_cast<std::uint32_t>(payload_.files.size());
        const std::uint32_t text_blocks = payload_.texts.absorb(std::move(later.payload_.texts));
        for (FileRow file : later.payload_.files) {
            file.dir_index = dir_ids[file.dir_index];
            file.name = moved(file.name, text_blocks);
            file.hash = moved(file.hash, text_blocks);
            file.summary_json = moved(file.summary_json, text_blocks);
            file.tags_json = moved(file.tags_json, text_blocks);
            file.peaks = moved(file.peaks, text_blocks);
            payload_.files.push_back(file);
        }
        const std::uint32_t media_blocks = media_texts_.absorb(std::move(later.media_texts_));
        for (const StoredMedia& media : later.stored_media_)
            stored_media_.push_back({first_file + media.file, moved(media.text, media_blocks)});
        later = PayloadBuilder(0);
    }

    Payload finish(const Library& library) && {
        PayloadStats& stats = payload_.stats;
        stats.lib_name = library.name;
        stats.root = library.path;
        stats.scan = library.last_scan_at;
        stats.online = library.online;
        copy_stored_media();
        std::vector<std::uint32_t> order = sorted_order();
        stats.total = static_cast<std::int64_t>(payload_.files.size());
        count_top_folders();
        count_extensions(order);
        permute(payload_.files, order);
        for (auto [year, n] : years_) stats.years.push_back({year, n});
        return std::move(payload_);
    }

private:
    struct StoredMedia {
        std::uint32_t file = 0;
        TextRef text;
    };

    // A reference into an arena taken over after `blocks` blocks; an empty one names no block.
    static TextRef moved(TextRef ref, std::uint32_t blocks) {
        if (ref.size != 0) ref.block += blocks;
        return ref;
    }

    // Folders in byte order, every row pointing at its folder's place there, and the rows' order:
    // by folder, by name in byte order, and by their order in the table where both are equal.
    std::vector<std::uint32_t> sorted_order() {
        std::vector<std::string>& dirs = dirs_.texts();
        std::vector<std::uint32_t> by_text(dirs.size());
        std::iota(by_text.begin(), by_text.end(), 0u);
        std::sort(by_text.begin(), by_text.end(), [&](std::uint32_t a, std::uint32_t b) { return dirs[a] < dirs[b]; });
        std::vector<std::uint32_t> place(dirs.size());
        for (std::uint32_t i = 0; i < by_text.size(); ++i) place[by_text[i]] = i;
        std::vector<CountAndSize> counts(folder_counts_.size());
        for (std::uint32_t i = 0; i < by_text.size(); ++i) {
            payload_.dirs.push_back(std::move(dirs[by_text[i]]));
            counts[i] = folder_counts_[by_text[i]];
        }
        folder_counts_ = std::move(counts);
        for (FileRow& file : payload_.files) file.dir_index = place[file.dir_index];

        // The rows go to their folders' places in table order (a counting sort, which keeps that
        // order), then each folder's rows are sorted by name, folders side by side.
        const std::vector<FileRow>& files = payload_.files;
        const TextArena& texts = payload_.texts;
        std::vector<std::uint32_t> folder_start(folder_counts_.size() + 1, 0);
        for (std::size_t i = 0; i < folder_counts_.size(); ++i)
            folder_start[i + 1] = folder_start[i] + static_cast<std::uint32_t>(folder_counts_[i].n);
        std::vector<std::uint32_t> order(files.size());
        std::vector<std::uint32_t> next(folder_start.begin(), folder_start.end() - 1);
        for (std::uint32_t i = 0; i < files.size(); ++i) order[next[files[i].dir_index]++] = i;
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, folder_counts_.size()), [&](const tbb::blocked_range<std::size_t>& folders) {
            for (std::size_t folder = folders.begin(); folder != folders.end(); ++folder) {
                std::sort(order.begin() + folder_start[folder], order.begin() + folder_start[folder + 1],
                          [&](std::uint32_t a, std::uint32_t b) {
                              const int names = texts.view(files[a].name).compare(texts.view(files[b].name));
                              return names != 0 ? names < 0 : a < b;
                          });
            }
        });
        return order;
    }

    // Top-level folders in order of first appearance in the sorted rows, which is the folders' order.
    void count_top_folders() {
        OrderedCounts<CountAndSize> tops;
        for (std::uint32_t i = 0; i < payload_.dirs.size(); ++i) {
            CountAndSize& top = tops[tops.slot(top_folder(payload_.dirs[i]))];
            top.n += folder_counts_[i].n;
            top.size = add_wrapping(top.size, folder_counts_[i].size);
        }
        std::vector<FolderStat>& libs = payload_.stats.libs;
        for (auto& [name, count] : tops.entries()) libs.push_back({name, count});
        std::stable_sort(libs.begin(), libs.end(), [](const FolderStat& a, const FolderStat& b) { return a.count.n > b.count.n; });
    }

    // Extensions in order of first appearance in the sorted rows, most frequent first.
    void count_extensions(const std::vector<std::uint32_t>& order) {
        const std::vector<std::string>& names = exts_.texts();
        std::vector<std::int64_t> counts(names.size(), 0);
        std::vector<std::uint32_t> first_seen;
        for (std::uint32_t file : order) {
            if (counts[ext_of_file_[file]]++ == 0) first_seen.push_back(ext_of_file_[file]);
        }
        std::vector<ExtCount>& exts = payload_.stats.exts;
        for (std::uint32_t ext : first_seen) exts.push_back({names[ext], counts[ext]});
        std::stable_sort(exts.begin(), exts.end(), [](const ExtCount& a, const ExtCount& b) { return a.n > b.n; });
        if (exts.size() > MAX_EXT_COUNTS) exts.resize(MAX_EXT_COUNTS);
    }

    Payload payload_;
    Interner dirs_;
    std::vector<CountAndSize> folder_counts_;  // by the folder's number
    Interner exts_;
    std::vector<std::uint32_t> ext_of_file_;  // by the file's place in the table's order
    std::map<std::int64_t, std::int64_t> years_;
    std::vector<StoredMedia> stored_media_;
    TextArena media_texts_;  // the stored media facts until they are copied
};

// The error that reading the rows in the query's order meets first; `unordered` when that reading
// meets none.
std::string first_error_in_order(sqlite3* conn, const std::string& lib_id, std::string unordered) {
    auto select = Statement::prepare(conn, SELECT_ASSETS_IN_ORDER);
    if (!select) return select.error();
    if (auto bound = select->bind(1, lib_id); !bound) return bound.error();
    for (;;) {
        auto more = select->step();
        if (!more) return more.error();
        if (!*more) return unordered;
        if (auto row = asset_from_row(*select); !row) return row.error();
    }
}

// The library's row count (or that of a range of rowids), read from the folder index alone, so that
// the rows are kept without growing their list (and holding it twice while it grows); a failure only
// costs that.
std::size_t row_count(sqlite3* conn, const std::string& lib_id, std::optional<std::pair<std::int64_t, std::int64_t>> rowids = {}) {
    auto count = Statement::prepare(conn, rowids ? COUNT_ASSETS_IN_RANGE : COUNT_ASSETS);
    if (!count || !count->bind(1, lib_id)) return 0;
    if (rowids && (!count->bind(2, rowids->first) || !count->bind(3, rowids->second))) return 0;
    auto ready = count->step();
    if (!ready || !*ready) return 0;
    return static_cast<std::size_t>(std::max<std::int64_t>(0, count->integer(0).value_or(0)));
}

// Adds the rows `select` answers to `builder`, in the order it answers them; fails with the error of
// the first row that cannot be read.
Result<void> add_rows(Statement& select, PayloadBuilder& builder) {
    for (;;) {
        if (!TRY(select.step())) return {};
        builder.add(TRY(asset_from_row(select)));
    }
}

std::optional<std::int64_t> rowid_at(sqlite3* conn, std::string_view sql, const std::string& lib_id) {
    auto select = Statement::prepare(conn, sql);
    if (!select || !select->bind(1, lib_id)) return std::nullopt;
    auto ready = select->step();
    if (!ready || !*ready) return std::nullopt;
    auto rowid = select->integer(0);
    return rowid ? std::optional(*rowid) : std::nullopt;
}

// The rows with rowids first..last, read on a connection of this range's own.
struct RangeRead {
    std::int64_t first = 0;
    std::int64_t last = 0;
    PayloadBuilder rows{0};
    Result<void> done;
};

void read_range(sqlite3* conn, const std::string& lib_id, RangeRead& range) {
    range.done = [&]() -> Result<void> {
        ReadConnection reader = TRY(ReadConnection::open_beside(conn));
        range.rows = PayloadBuilder(row_count(reader.get(), lib_id, std::pair(range.first, range.last)));
        Statement select = TRY(Statement::prepare(reader.get(), SELECT_ASSETS_IN_RANGE));
        TRY(select.bind(1, lib_id));
        TRY(select.bind(2, range.first));
        TRY(select.bind(3, range.last));
        TRY(add_rows(select, range.rows));
        range.rows.copy_stored_media();
        return {};
    }();
}

// A large library's rows in up to MAX_RANGES ranges of rowids, read side by side and joined in the
// table's order into `builder`. False when it could not be read that way (a database in memory, a
// connection that does not open, a damaged row), and the rows must be read as one.
bool read_in_ranges(sqlite3* conn, const std::string& lib_id, std::size_t rows, PayloadBuilder& builder) {
    const std::size_t ranges = std::min({MAX_RANGES, rows / ROWS_PER_RANGE,
                                         static_cast<std::size_t>(tbb::this_task_arena::max_concurrency())});
    if (ranges < 2) return false;
    const auto first = rowid_at(conn, FIRST_ROWID, lib_id);
    const auto last = rowid_at(conn, LAST_ROWID, lib_id);
    if (!first || !last || *last < *first) return false;
    std::vector<RangeRead> parts(ranges);
    // Split in unsigned arithmetic: the rowids may lie anywhere in the 64-bit range.
    const std::uint64_t span = static_cast<std::uint64_t>(*last) - static_cast<std::uint64_t>(*first);
    for (std::size_t i = 0; i < ranges; ++i) {
        parts[i].first = static_cast<std::int64_t>(static_cast<std::uint64_t>(*first) + span / ranges * i);
        parts[i].last = i + 1 == ranges ? *last : static_cast<std::int64_t>(static_cast<std::uint64_t>(*first) + span / ranges * (i + 1) - 1);
    }
    tbb::parallel_for(std::size_t{0}, ranges, [&](std::size_t i) { read_range(conn, lib_id, parts[i]); }, tbb::simple_partitioner());
    for (const RangeRead& part : parts)
        if (!part.done) return false;
    for (RangeRead& part : parts) builder.append(std::move(part.rows));
    return true;
}

bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

Result<AssetRow> asset_from_row(const Statement& row) {
    AssetRow asset;
    asset.dir = TRY(row.text_view(0));
    asset.name = TRY(row.text_view(1));
    asset.size = TRY(row.integer(2));
    asset.mtime = TRY(row.integer(3));
    asset.cat = TRY(row.integer(4));
    asset.thumb = TRY(row.integer(5));
    asset.hash = TRY(row.text_view(6));
    asset.ext = TRY(row.text_view(7));
    asset.media = TRY(row.optional_text_view(8));
    return asset;
}

std::int64_t year_of(std::int64_t mtime) {
    if (mtime <= 0) return 1970;
    std::int64_t days = mtime / 86400;
    // Every 400 Gregorian years hold 146097 days, wherever they start; whole cycles are skipped so
    // that a far-future time costs no more than a few hundred steps.
    std::int64_t year = 1970 + days / 146097 * 400;
    days %= 146097;
    for (;;) {
        const std::int64_t length = is_leap(year) ? 366 : 365;
        if (days < length) return year;
        days -= length;
        ++year;
    }
}

Result<Payload> build_payload(sqlite3* conn, const Library& library) {
    const std::size_t rows = row_count(conn, library.id);
    if (PayloadBuilder builder(rows); read_in_ranges(conn, library.id, rows, builder))
        return std::move(builder).finish(library);
    PayloadBuilder builder(rows);
    auto select = TRY(Statement::prepare(conn, SELECT_ASSETS));
    TRY(select.bind(1, library.id));
    if (auto read = add_rows(select, builder); !read)
        return fail(first_error_in_order(conn, library.id, std::move(read.error())));
    return std::move(builder).finish(library);
}
