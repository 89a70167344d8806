// payload_to_json: a streaming writer that appends the payload to one string, field by field, in
// the fixed orders the page reads (map-like objects with their keys in ascending byte order); the
// file rows are written in runs side by side.
#include <algorithm>
#include <charconv>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "categories/categories.h"
#include "lib/large_pages.h"
#include "names/names.h"
#include "payload/payload.h"

namespace {

constexpr std::string_view RISK_CODE = "unknown";
constexpr std::string_view RISK_NAME = "未标注";
constexpr std::string_view RISK_DESC = "本机 MVP 暂不做授权判定";

// A stored text as a JSON string; escaped bytes (names.h) are written as "\udcXX". Most texts of a
// payload are plain printable ASCII, which is written as it stands without the byte-wise walk.
void put_string(std::string& out, std::string_view text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
    if (!plain) return append_json_string(out, text);
    out.push_back('"');
    out.append(text);
    out.push_back('"');
}

void put_int(std::string& out, std::int64_t value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// `"key":`, for keys that are plain identifiers.
void put_key(std::string& out, std::string_view key) {
    out.push_back('"');
    out.append(key);
    out.append("\":");
}

// A JSON value kept as text, or the number 0 when there is none.
void put_json_or_zero(std::string& out, std::string_view json) { out.append(json.empty() ? std::string_view("0") : json); }

void put_file(std::string& out, const TextArena& texts, const FileRow& file) {
    out.push_back('[');
    put_int(out, file.dir_index);
    out.push_back(',');
    put_string(out, texts.view(file.name));
    out.push_back(',');
    put_int(out, file.size);
    out.push_back(',');
    put_int(out, file.mtime);
    out.push_back(',');
    put_int(out, file.cat);
    out.push_back(',');
    put_int(out, file.thumb);
    out.push_back(',');
    put_string(out, texts.view(file.hash));
    out.push_back(',');
    put_json_or_zero(out, texts.view(file.summary_json));
    out.append(file.cat == 3 ? ",1" : ",0");
    out.append(file.cat == 2 ? ",1" : ",0");
    out.append(",-1,");
    put_json_or_zero(out, texts.view(file.tags_json));
    out.push_back(',');
    put_string(out, texts.view(file.peaks));
    out.push_back(']');
}

// The rows are written in runs of this many, a run per processor side by side, each into a text of
// its own that is then copied into the payload's text; the texts are reused for the next runs, so the
// rows are held about once.
constexpr std::size_t ROWS_PER_RUN = 16384;
// About a hundred bytes per file row; growing past the guess is fine.
constexpr std::size_t ROW_BYTES_GUESS = 112;

// The rows' texts lie in the arena in the order the table keeps them, the rows in the payload's order:
// the texts of a row a few places ahead are fetched while the current one is written.
void put_run(std::string& out, const Payload& payload, std::size_t first, std::size_t end) {
    constexpr std::size_t AHEAD = 16;
    const std::vector<FileRow>& files = payload.files;
    for (std::size_t i = first; i < end; ++i) {
        if (i + AHEAD < end) {
            __builtin_prefetch(payload.texts.view(files[i + AHEAD].name).data());
            __builtin_prefetch(payload.texts.view(files[i + AHEAD].hash).data());
        }
        if (i) out.push_back(',');
        put_file(out, payload.texts, files[i]);
    }
}

void put_files(std::string& out, const Payload& payload) {
    const std::size_t count = payload.files.size();
    std::vector<std::string> run_texts(static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency())));
    out.push_back('[');
    for (std::size_t first = 0; first < count; first += run_texts.size() * ROWS_PER_RUN) {
        const std::size_t runs = std::min(run_texts.size(), (count - first + ROWS_PER_RUN - 1) / ROWS_PER_RUN);
        tbb::parallel_for(std::size_t{0}, runs, [&](std::size_t run) {
            const std::size_t start = first + run * ROWS_PER_RUN;
            run_texts[run].clear();
            if (run_texts[run].capacity() == 0) reserve_large(run_texts[run], ROWS_PER_RUN * ROW_BYTES_GUESS);
            put_run(run_texts[run], payload, start, std::min(count, start + ROWS_PER_RUN));
        });
        for (std::size_t run = 0; run < runs; ++run) out.append(run_texts[run]);
    }
    out.push_back(']');
}

// {"code","color",…"name"…} of one category row; CategoryStat adds n and size in their byte-order places.
void put_category(std::string& out, const Category& category, const CountAndSize* count) {
    out.push_back('{');
    put_key(out, "code");
    put_string(out, category.code);
    out.push_back(',');
    put_key(out, "color");
    put_string(out, category.color);
    out.push_back(',');
    if (count) {
        put_key(out, "n");
        put_int(out, count->n);
        out.push_back(',');
    }
    put_key(out, "name");
    put_string(out, category.name);
    if (count) {
        out.push_back(',');
        put_key(out, "size");
        put_int(out, count->size);
    }
    out.push_back('}');
}

template <class List, class Put>
void put_array(std::string& out, const List& list, Put put) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : list) {
        if (!first) out.push_back(',');
        first = false;
        put(element);
    }
    out.push_back(']');
}

void put_risk(std::string& out, const PayloadStats& stats) {
    out.append("[{");
    put_key(out, "code");
    put_string(out, RISK_CODE);
    out.push_back(',');
    put_key(out, "color");
    put_string(out, CATEGORIES[CATEGORY_OTHER].color);
    out.push_back(',');
    put_key(out, "desc");
    put_string(out, RISK_DESC);
    out.push_back(',');
    put_key(out, "n");
    put_int(out, stats.total);
    out.push_back(',');
    put_key(out, "name");
    put_string(out, RISK_NAME);
    out.push_back(',');
    put_key(out, "size");
    put_int(out, stats.size);
    out.append("}]");
}

void put_stats(std::string& out, const PayloadStats& stats) {
    out.push_back('{');
    put_key(out, "cats");
    out.push_back('[');
    for (size_t i = 0; i < CATEGORIES.size(); ++i) {
        if (i) out.push_back(',');
        put_category(out, CATEGORIES[i], &stats.cats[i]);
    }
    out.append("],");
    put_key(out, "exts");
    put_array(out, stats.exts, [&](const ExtCount& ext) {
        out.push_back('[');
        put_string(out, ext.ext);
        out.push_back(',');
        put_int(out, ext.n);
        out.push_back(']');
    });
    out.push_back(',');
    put_key(out, "libName");
    put_string(out, stats.lib_name);
    out.push_back(',');
    put_key(out, "libs");
    put_array(out, stats.libs, [&](const FolderStat& folder) {
        out.push_back('{');
        put_key(out, "n");
        put_int(out, folder.count.n);
        out.push_back(',');
        put_key(out, "name");
        put_string(out, folder.name);
        out.push_back(',');
        put_key(out, "size");
        put_int(out, folder.count.size);
        out.push_back('}');
    });
    out.append(",\"licList\":[],\"online\":");
    out.append(stats.online ? "true" : "false");
    out.append(",\"playable\":");
    put_int(out, stats.playable);
    out.append(",\"risks\":");
    put_risk(out, stats);
    out.append(",\"root\":");
    put_string(out, stats.root);
    out.append(",\"scan\":");
    put_int(out, stats.scan);
    out.append(",\"size\":");
    put_int(out, stats.size);
    out.append(",\"thumbs\":");
    put_int(out, stats.thumbs);
    out.append(",\"total\":");
    put_int(out, stats.total);
    out.append(",\"years\":");
    put_array(out, stats.years, [&](const YearCount& year) {
        out.push_back('[');
        put_int(out, year.year);
        out.push_back(',');
        put_int(out, year.n);
        out.push_back(']');
    });
    out.push_back('}');
}

}  // namespace

std::string payload_to_json(const Payload& payload) {
    std::string out;
    reserve_large(out, 4096 + payload.files.size() * ROW_BYTES_GUESS);
    out.append("{\"dirs\":");
    put_array(out, payload.dirs, [&](const std::string& dir) { put_string(out, dir); });
    out.append(",\"files\":");
    put_files(out, payload);
    out.append(",\"stats\":");
    put_stats(out, payload.stats);
    out.append(",\"cats\":");
    put_array(out, CATEGORIES, [&](const Category& category) { put_category(out, category, nullptr); });
    out.append(",\"lics\":[]}");
    return out;
}
