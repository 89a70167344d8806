// build_payload: one read of the library's rows in the order the table keeps them, sorted in memory by
// folder and name, and passes that derive the folder list, the file rows and the statistics, with hash
// maps for folders, top-level folders and extensions.
#include <nlohmann/json.hpp>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <unordered_map>

#include "lib/bounded_json.h"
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
    PayloadBuilder(const Library& library, std::size_t expected_rows) {
        payload_.files.reserve(expected_rows);
        ext_of_file_.reserve(expected_rows);
        payload_.stats.lib_name = library.name;
        payload_.stats.root = library.path;
        payload_.stats.scan = library.last_scan_at;
        payload_.stats.online = library.online;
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

    Payload finish() && {
        copy_stored_media();
        std::vector<std::uint32_t> order = sorted_order();
        PayloadStats& stats = payload_.stats;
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

    // The media facts are parsed on all processors; what they give goes into the arena in row order.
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

        const std::vector<FileRow>& files = payload_.files;
        const TextArena& texts = payload_.texts;
        std::vector<std::uint32_t> order(files.size());
        std::iota(order.begin(), order.end(), 0u);
        tbb::parallel_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            if (files[a].dir_index != files[b].dir_index) return files[a].dir_index < files[b].dir_index;
            const int names = texts.view(files[a].name).compare(texts.view(files[b].name));
            return names != 0 ? names < 0 : a < b;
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

// The library's row count, read from the folder index alone, so that the rows are kept without
// growing their list (and holding it twice while it grows); a failure only costs that.
std::size_t row_count(sqlite3* conn, const std::string& lib_id) {
    auto count = Statement::prepare(conn, COUNT_ASSETS);
    if (!count || !count->bind(1, lib_id)) return 0;
    auto ready = count->step();
    if (!ready || !*ready) return 0;
    return static_cast<std::size_t>(std::max<std::int64_t>(0, count->integer(0).value_or(0)));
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
    PayloadBuilder builder(library, row_count(conn, library.id));
    auto select = TRY(Statement::prepare(conn, SELECT_ASSETS));
    TRY(select.bind(1, library.id));
    for (;;) {
        Result<bool> more = select.step();
        if (more && !*more) break;
        Result<AssetRow> row = more ? asset_from_row(select) : std::unexpected(more.error());
        if (!row) return fail(first_error_in_order(conn, library.id, std::move(row.error())));
        builder.add(*row);
    }
    return std::move(builder).finish();
}
