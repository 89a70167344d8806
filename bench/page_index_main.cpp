// bench_page_index DATA_DIR LIBRARY_DIR [N]: an index of N generated files for the page benchmark. The
// data directory is prepared by the application's own start-up, the folder is linked as the page links
// one, and the rows are those a scan would write (real path keys and categories), with media facts
// for sounds and videos so that cards carry durations, tags and waveforms. No file is written into
// LIBRARY_DIR: the page browses the index alone.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/library_commands.h"
#include "categories/categories.h"
#include "lib/db.h"
#include "support/index_db.h"

namespace {

// Folders: a top level, a middle level and, for every other folder, a leaf below it; Chinese and Latin
// names, digits that the numeric collation of the folder groups orders by value.
constexpr std::array<std::string_view, 20> TOPS = {
    "2015", "2016", "2017", "2018", "2019", "2020", "2021", "2022", "2023", "2024", "音乐", "Projects",
    "素材库 A", "截图", "Design", "客户资料", "video", "家庭相册", "Archive", "文档"};
constexpr std::array<std::string_view, 12> MIDDLES = {
    "旅行 杭州", "Client 7", "专辑", "Week", "样片", "raw", "会议", "Final", "草稿", "Export", "北京", "batch"};
constexpr std::array<std::string_view, 4> LEAVES = {"第 1 天", "selects", "备份", "Day 10"};

// File names by kind: the patterns hold upper and lower case, Chinese, and numbers that repeat in
// other folders, so that equal names, equal times and equal sizes all occur.
struct Kind {
    std::string_view pattern;  // {} is a number
    int media;                 // 0 none, 1 sound, 2 video
};
constexpr std::array<Kind, 14> KINDS = {{
    {"IMG_{:04}.JPG", 0}, {"DSC{:05}.ARW", 0}, {"海边日落 {}.jpg", 0}, {"会议纪要 {}.docx", 0},
    {"Track {:02} - 夜曲.mp3", 1}, {"clip_{}.MP4", 2}, {"设计稿 v{}.psd", 0}, {"Report {}.pdf", 0},
    {"照片 {}.HEIC", 0}, {"notes_{}.md", 0}, {"截图 2023-05-{}.png", 0}, {"archive {}.zip", 0},
    {"字体 {}.ttf", 0}, {"main_{}.js", 0},
}};

std::string folder_of(std::uint64_t j) {
    if (j == 0) return "";
    std::string dir = fmt::format("{}/{} {}", TOPS[j % TOPS.size()], MIDDLES[(j / TOPS.size()) % MIDDLES.size()],
                                  j / (TOPS.size() * MIDDLES.size()));
    if (j % 2 == 1) dir += "/" + std::string(LEAVES[(j / 2) % LEAVES.size()]);
    return dir;
}

std::string peaks_of(std::uint64_t i) {
    std::string peaks;
    for (int k = 0; k < 96; ++k) peaks += "0123456789abcdefghijklmnopqrstuvwxyz"[(i * 7 + k * k) % 36];
    return peaks;
}

std::string media_of(const Kind& kind, std::uint64_t i) {
    if (kind.media == 0) return {};
    nlohmann::json facts = {{"dur", 30.0 + static_cast<double>(i % 400) + 0.5}};
    if (kind.media == 1) {
        facts.update({{"w", 0}, {"h", 0}, {"codec", "mp3"}, {"title", fmt::format("夜曲 {}", i % 50)},
                      {"artist", i % 3 ? "周杰伦" : "Band"}, {"album", fmt::format("专辑 {}", i % 20)},
                      {"sr", 44100}, {"ch", 2}, {"br", 320000}, {"peaks", peaks_of(i)}});
    } else {
        facts.update({{"w", 1920}, {"h", 1080}, {"codec", "h264"}});
    }
    return facts.dump();
}

void must(const Result<void>& step, const char* what) {
    if (step) return;
    std::fprintf(stderr, "%s: %s\n", what, step.error().c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DATA_DIR LIBRARY_DIR [N]\n", argv[0]);
        return 2;
    }
    const std::uint64_t count = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100000;
    std::filesystem::create_directories(argv[2]);
    App app;
    auto state = open_test_index(app, argv[1]);
    auto linked = open_library(*state, argv[2]);
    if (!linked) {
        std::fprintf(stderr, "open_library: %s\n", linked.error().c_str());
        return 1;
    }
    const std::string lib_id = nlohmann::json::parse(*linked).at("id").get<std::string>();
    const std::uint64_t folders = std::max<std::uint64_t>(1, count / 100);

    auto db = state->db.lock();
    sqlite3* conn = **db;
    auto transaction = Transaction::begin(conn);
    if (!transaction) return std::fprintf(stderr, "%s\n", transaction.error().c_str()), 1;
    auto insert = Statement::prepare(conn,
        "INSERT OR IGNORE INTO asset(lib_id,rel_path,dir,name,ext,cat,size,mtime,hash,thumb,media) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,0,?10)");
    if (!insert) return std::fprintf(stderr, "%s\n", insert.error().c_str()), 1;
    for (std::uint64_t i = 0; i < count; ++i) {
        const Kind& kind = KINDS[(i * 5 + i / 97) % KINDS.size()];
        const std::string dir = folder_of((i * 2654435761u) % folders);
        const std::string name = fmt::format(fmt::runtime(kind.pattern), (i / 7) % 3000);
        const std::string rel = dir.empty() ? name : dir + "/" + name;
        const std::string ext = lower_case(name.substr(name.rfind('.') + 1));
        // A few large videos pass 4 GiB; times and sizes repeat so that every sort key has ties.
        const std::int64_t size = i % 10007 == 0 ? 5'000'000'000 : static_cast<std::int64_t>((i * 131) % 5000) * 1024;
        const std::int64_t mtime = 1'420'000'000 + static_cast<std::int64_t>((i * 7919) % 50'000) * 1000;
        const std::string media = media_of(kind, i);
        must(insert->bind(1, lib_id), "bind");
        must(insert->bind(2, rel), "bind");
        must(insert->bind(3, dir), "bind");
        must(insert->bind(4, name), "bind");
        must(insert->bind(5, ext), "bind");
        must(insert->bind(6, static_cast<std::int64_t>(category_of(ext))), "bind");
        must(insert->bind(7, size), "bind");
        must(insert->bind(8, mtime), "bind");
        must(insert->bind(9, short_hash(rel)), "bind");
        if (media.empty()) sqlite3_bind_null(insert->raw(), 10);
        else must(insert->bind(10, media), "bind");
        must(insert->run(), "insert");  // the same name drawn twice in one folder keeps its first row
        must(insert->reset(), "reset");
    }
    auto counts = Statement::prepare(conn,
        "UPDATE library SET file_count=(SELECT count(*) FROM asset WHERE lib_id=?1), "
        "total_size=(SELECT sum(size) FROM asset WHERE lib_id=?1), last_scan_at=1 WHERE id=?1");
    if (!counts) return std::fprintf(stderr, "%s\n", counts.error().c_str()), 1;
    must(counts->bind(1, lib_id), "bind");
    must(counts->run(), "update");
    must(transaction->commit(), "commit");
    std::printf("%s\n", lib_id.c_str());
    return 0;
}
