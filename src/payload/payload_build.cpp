// build_payload: one query over the library's rows and one pass that derives the folder list, the
// file rows and the statistics, with hash maps for folders, top-level folders and extensions.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "lib/bounded_json.h"
#include "payload/payload.h"

namespace {

constexpr std::string_view SELECT_ASSETS =
    "SELECT dir,name,size,mtime,cat,thumb,hash,ext,media FROM asset WHERE lib_id=?1 ORDER BY dir,name";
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

// Places 7, 11 and 12 of a file row from its stored media facts; text that is not an object with
// `dur` (nested too deep to copy safely included) leaves them at 0, 0 and "".
void fill_media(FileRow& file, const std::optional<std::string>& media) {
    if (!media) return;
    const auto value = parse_bounded_json(*media);
    if (!value || !value->is_object() || !value->contains("dur")) return;
    file.summary_json = copied_values(*value, {"dur", "w", "h", "codec"});
    if (file.cat == CAT_AUDIO) file.tags_json = copied_values(*value, {"title", "artist", "album", "sr", "ch", "br"});
    auto peaks = value->find("peaks");
    if (peaks != value->end() && peaks->is_string()) file.peaks = peaks->get<std::string>();
}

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
    Value& at(std::string_view key) { return (*this)[slot(key)]; }
    std::vector<std::pair<std::string, Value>>& entries() { return entries_; }

private:
    std::unordered_map<std::string, size_t> index_;
    std::vector<std::pair<std::string, Value>> entries_;
};

std::string_view top_folder(std::string_view dir) {
    const std::string_view first = dir.substr(0, dir.find('/'));
    return first.empty() ? ROOT_FOLDER_NAME : first;
}

class PayloadBuilder {
public:
    explicit PayloadBuilder(const Library& library) {
        payload_.stats.lib_name = library.name;
        payload_.stats.root = library.path;
        payload_.stats.scan = library.last_scan_at;
        payload_.stats.online = library.online;
    }

    void add(AssetRow&& row) {
        PayloadStats& stats = payload_.stats;
        if (payload_.files.empty() || row.dir != last_dir_) switch_folder(row.dir);

        CountAndSize& slot = stats.cats[static_cast<size_t>(std::clamp<std::int64_t>(row.cat, 0, 9))];
        slot.n += 1;
        slot.size = add_wrapping(slot.size, row.size);
        stats.size = add_wrapping(stats.size, row.size);
        if (row.thumb > 0) stats.thumbs += 1;
        if (row.cat == CAT_VIDEO || row.cat == CAT_AUDIO) stats.playable += 1;
        CountAndSize& top = top_folders_[last_top_];
        top.n += 1;
        top.size = add_wrapping(top.size, row.size);
        years_[year_of(row.mtime)] += 1;
        exts_.at(row.ext.empty() ? NO_EXTENSION : std::string_view(row.ext)) += 1;

        FileRow file;
        file.dir_index = last_dir_index_;
        file.name = std::move(row.name);
        file.size = row.size;
        file.mtime = row.mtime;
        file.cat = row.cat;
        file.thumb = row.thumb;
        file.hash = std::move(row.hash);
        fill_media(file, row.media);
        payload_.files.push_back(std::move(file));
    }

    Payload finish() && {
        PayloadStats& stats = payload_.stats;
        stats.total = static_cast<std::int64_t>(payload_.files.size());
        for (auto& [name, count] : top_folders_.entries()) stats.libs.push_back({name, count});
        std::stable_sort(stats.libs.begin(), stats.libs.end(),
                         [](const FolderStat& a, const FolderStat& b) { return a.count.n > b.count.n; });
        for (auto [year, n] : years_) stats.years.push_back({year, n});
        for (auto& [ext, n] : exts_.entries()) stats.exts.push_back({ext, n});
        std::stable_sort(stats.exts.begin(), stats.exts.end(),
                         [](const ExtCount& a, const ExtCount& b) { return a.n > b.n; });
        if (stats.exts.size() > MAX_EXT_COUNTS) stats.exts.resize(MAX_EXT_COUNTS);
        return std::move(payload_);
    }

private:
    // Rows come sorted by folder, so the maps are consulted once per folder, not once per row.
    void switch_folder(const std::string& dir) {
        auto [it, added] = dir_index_.try_emplace(dir, static_cast<std::uint32_t>(payload_.dirs.size()));
        if (added) payload_.dirs.push_back(dir);
        last_dir_ = dir;
        last_dir_index_ = it->second;
        last_top_ = top_folders_.slot(top_folder(dir));
    }

    Payload payload_;
    std::unordered_map<std::string, std::uint32_t> dir_index_;
    std::string last_dir_;
    std::uint32_t last_dir_index_ = 0;
    OrderedCounts<CountAndSize> top_folders_;
    size_t last_top_ = 0;
    std::map<std::int64_t, std::int64_t> years_;
    OrderedCounts<std::int64_t> exts_;
};

bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

Result<AssetRow> asset_from_row(const Statement& row) {
    AssetRow asset;
    asset.dir = TRY(row.text(0));
    asset.name = TRY(row.text(1));
    asset.size = TRY(row.integer(2));
    asset.mtime = TRY(row.integer(3));
    asset.cat = TRY(row.integer(4));
    asset.thumb = TRY(row.integer(5));
    asset.hash = TRY(row.text(6));
    asset.ext = TRY(row.text(7));
    asset.media = TRY(row.optional_text(8));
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
    PayloadBuilder builder(library);
    auto select = TRY(Statement::prepare(conn, SELECT_ASSETS));
    TRY(select.bind(1, library.id));
    while (TRY(select.step())) builder.add(TRY(asset_from_row(select)));
    return std::move(builder).finish();
}
