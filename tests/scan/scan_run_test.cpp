// The scan against real folders and a real index: events, the diff, the names it stores, the walk's
// filter and link rules, its failures, and that it leaves the library folder as it found it.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app/dispatcher.h"
#include "app/library_commands.h"
#include "categories/categories.h"
#include "lib/library.h"
#include "lib/log.h"
#include "scan/scan_test_support.h"
#include "support/recording_responder.h"

namespace {

namespace fs = std::filesystem;

void set_mtime(const fs::path& path, std::int64_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// What a file's row holds of its names: keyed and hashed by its relative path's text.
struct ExpectedNames {
    std::string rel, dir, name, ext;
    std::int64_t cat, size;
};

void expect_names(const StoredAsset& row, const ExpectedNames& expected, const std::string& label) {
    EXPECT_EQ(row.dir, expected.dir) << label;
    EXPECT_EQ(row.name, expected.name) << label;
    EXPECT_EQ(row.ext, expected.ext) << label;
    EXPECT_EQ(row.cat, expected.cat) << label;
    EXPECT_EQ(row.size, expected.size) << label;
    EXPECT_EQ(row.hash, short_hash(expected.rel)) << label;
}

using ScanRun = ScanFixture;

TEST_F(ScanRun, FirstScanOfAThousandFilesThenAnUnchangedRescan) {
    for (int i = 0; i < 1000; ++i) write("d" + std::to_string(i % 7) + "/sub/f" + std::to_string(i) + ".jpg", "12345");

    const std::vector<Progress> first = scan();
    const std::vector<Progress> expected_first = {
        WALKING_START,
        {"walking", 500, 0, "正在遍历目录…"},
        {"walking", 1000, 0, "正在遍历目录…"},
        {"indexing", 0, 1000, "写入索引…"},
        {"done", 1000, 1000, "完成"},
    };
    EXPECT_EQ(first, expected_first);
    EXPECT_EQ(assets().size(), 1000u);
    auto counts = library_counts();
    EXPECT_GT(counts[0], 0);
    EXPECT_EQ(counts[1], 1000);
    EXPECT_EQ(counts[2], 5000);
    for (const std::string& name : sink_.names()) EXPECT_EQ(name, "scan-progress");
    EXPECT_EQ(sink_.payloads().back(), R"({"phase":"done","done":1000,"total":1000,"detail":"完成"})");

    sql("UPDATE library SET last_scan_at=0");
    const int changes_before = total_changes();
    const std::vector<Progress> again = scan();
    const std::vector<Progress> expected_again = {
        WALKING_START,
        {"indexing", 0, 0, "写入索引…"},
        {"done", 1000, 1000, "完成"},
    };
    EXPECT_EQ(again, expected_again);
    // No insert and no delete ran: the one change is the library row's statistics.
    EXPECT_EQ(total_changes() - changes_before, 1);
    EXPECT_GT(library_counts()[0], 0);
}

// A first scan of many new files writes them in bulk; whatever way it takes, the index it leaves has
// the schema that setup made, a failed write leaves the schema as it was, and rows of every library
// are still found by hash.
TEST_F(ScanRun, ABulkWriteKeepsTheSchemaAndAFailedOneChangesNothing) {
    const auto schema = [this] {
        std::vector<std::string> entries;
        auto db = state_->db.lock();
        auto select = Statement::prepare(**db, "SELECT type||' '||name||' '||tbl_name||' '||ifnull(sql,'') "
                                               "FROM sqlite_master WHERE name NOT LIKE 'poison%' ORDER BY name");
        while (select->step().value_or(false)) entries.push_back(*select->text(0));
        return entries;
    };
    const auto found_by_hash = [this](const std::string& lib_id, const std::string& rel_path) {
        auto db = state_->db.lock();
        auto select = Statement::prepare(**db, "SELECT rel_path FROM asset INDEXED BY idx_asset_hash "
                                               "WHERE lib_id=?1 AND hash=?2");
        if (!select || !select->bind(1, lib_id) || !select->bind(2, short_hash(rel_path))) return std::string("?");
        return select->step().value_or(false) ? *select->text(0) : std::string();
    };
    const auto before = schema();
    sql("INSERT INTO asset(lib_id,rel_path,dir,name,ext,cat,size,mtime,hash) "
        "VALUES('ffffffffffffffff','other.jpg','','other.jpg','jpg',0,1,1,'" + short_hash("other.jpg") + "')");
    for (int i = 0; i < 1500; ++i) write("batch" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt");
    write("batch1/poison.txt");

    sql("CREATE TRIGGER poison BEFORE INSERT ON asset WHEN NEW.name='poison.txt' BEGIN SELECT RAISE(ABORT,'poisoned'); END");
    EXPECT_EQ(scan().back(), (Progress{"error", 0, 0, "poisoned"}));
    EXPECT_EQ(schema(), before);
    EXPECT_TRUE(assets().empty());
    EXPECT_EQ(found_by_hash("ffffffffffffffff", "other.jpg"), "other.jpg");

    sql("DROP TRIGGER poison");
    EXPECT_EQ(scan().back(), (Progress{"done", 1501, 1501, "完成"}));
    EXPECT_EQ(schema(), before);
    EXPECT_EQ(assets().size(), 1501u);
    EXPECT_EQ(found_by_hash(LIB_ID, "batch2/f1499.txt"), "batch2/f1499.txt");
    EXPECT_EQ(found_by_hash("ffffffffffffffff", "other.jpg"), "other.jpg");
}

// The old index is sized from the library's stored count; a count that is wrong, or absurd, must
// still find every row again.
TEST_F(ScanRun, ARescanFindsEveryRowWhateverTheStoredCountSays) {
    for (int i = 0; i < 300; ++i) write("d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".txt");
    scan();
    for (const char* count : {"0", "1", "9000000000"}) {
        sql(std::string("UPDATE library SET file_count=") + count);
        EXPECT_EQ(scan()[1], (Progress{"indexing", 0, 0, "写入索引…"})) << count;
    }
    EXPECT_EQ(assets().size(), 300u);
}

TEST_F(ScanRun, StoresNamesFoldersExtensionsAndKeys) {
    const struct {
        std::string rel, dir, name, ext;
        std::int64_t cat;
    } cases[] = {
        {"IMG_0001.JPG", "", "IMG_0001.JPG", "jpg", 0},
        {"README", "", "README", "", 9},
        {"notes.", "", "notes.", "", 9},
        {"backup.tar.gz", "", "backup.tar.gz", "gz", 8},
        {"a.jpg", "", "a.jpg", "jpg", 0},
        {"2024/trip/b.mov", "2024/trip", "b.mov", "mov", 2},
        {"x/Song.FLAC", "x", "Song.FLAC", "flac", 3},
        {"x/\xC3\x84pfel.\xC3\x84" "B", "x", "\xC3\x84pfel.\xC3\x84" "B", "\xC3\xA4" "b", 9},
    };
    for (const auto& c : cases) write(c.rel, "abc");
    set_mtime(library_ / "README", -86400 * 400);

    scan();
    auto rows = assets();
    ASSERT_EQ(rows.size(), std::size(cases));
    for (const auto& c : cases) {
        ASSERT_TRUE(rows.count(c.rel)) << c.rel;
        const StoredAsset& row = rows[c.rel];
        expect_names(row, {c.rel, c.dir, c.name, c.ext, c.cat, 3}, c.rel);
        EXPECT_EQ(row.thumb, 0) << c.rel;
        const bool probed = c.cat == 2 || c.cat == 3;  // audio and video files get their facts read
        EXPECT_EQ(row.media.has_value(), probed) << c.rel;
    }
    EXPECT_EQ(rows["README"].mtime, 0);  // before the epoch
    EXPECT_GT(rows["a.jpg"].mtime, 1600000000);
}

TEST_F(ScanRun, SkipsDotFilesListedFoldersAndLinks) {
    for (std::string rel : {"keep.jpg", ".DS_Store", "._IMG_0001.JPG", ".env", ".git/config.txt",
                            "node_modules/pkg/index.js", ".Trashes/501/old.jpg", "$RECYCLE.BIN/x.jpg",
                            "System Volume Information/y.txt", "sub/.Spotlight-V100/z.txt", ".assets/logo.png",
                            ".assets/.hidden.png", ".config/deep/c.ini", "real/inner.txt"})
        write(rel);
    fs::create_symlink(library_ / "keep.jpg", library_ / "file-link.jpg");
    fs::create_directory_symlink(library_ / "real", library_ / "folder-link");
    fs::create_symlink(library_ / "nowhere", library_ / "dangling.jpg");
    ASSERT_EQ(::mkfifo((library_ / "pipe.jpg").c_str(), 0644), 0);

    scan();
    std::vector<std::string> indexed;
    for (const auto& [rel, row] : assets()) indexed.push_back(rel);
    const std::vector<std::string> expected = {".assets/logo.png", ".config/deep/c.ini", "keep.jpg", "real/inner.txt"};
    EXPECT_EQ(indexed, expected);
    EXPECT_EQ(library_counts()[1], 4);
}

TEST_F(ScanRun, WalksALibraryFolderThatIsItselfALink) {
    write("a/b.jpg");
    TempDir elsewhere;
    fs::create_directory_symlink(library_.path(), elsewhere / "lib-link");
    set_library_path((elsewhere / "lib-link").string());
    scan();
    auto rows = assets();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows.count("a/b.jpg"));
}

TEST_F(ScanRun, ALibraryFolderNamedLikeASkippedFolderYieldsNoFiles) {
    write(".git/objects/1.txt");
    write("a.jpg");
    scan();
    ASSERT_EQ(assets().size(), 1u);
    set_library_path((library_ / ".git").string() + "/");
    const std::vector<Progress> events = scan();
    EXPECT_EQ(events.back(), (Progress{"done", 0, 0, "完成"}));
    EXPECT_TRUE(assets().empty());
}

TEST_F(ScanRun, RewritesFilesWhoseSizeOrTimeChangedAndRemovesVanishedOnes) {
    write("same.jpg", "aaaa");
    write("touched.jpg", "bbbb");
    write("grown.jpg", "cc");
    write("gone/old.jpg", "dd");
    scan();
    sql("UPDATE asset SET thumb=1, media='{\"dur\":1.5}'");

    auto stored = assets();
    write("same.jpg", "AAAA");  // new content, same size and time: not looked at
    set_mtime(library_ / "same.jpg", stored["same.jpg"].mtime);
    set_mtime(library_ / "touched.jpg", 1700000000);
    write("grown.jpg", "ccc");
    set_mtime(library_ / "grown.jpg", stored["grown.jpg"].mtime);
    fs::remove_all(library_ / "gone");

    const std::vector<Progress> events = scan();
    EXPECT_EQ(events[1], (Progress{"indexing", 0, 2, "写入索引…"}));
    auto rows = assets();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows["same.jpg"].thumb, 1);
    EXPECT_EQ(rows["same.jpg"].media, "{\"dur\":1.5}");
    EXPECT_EQ(rows["touched.jpg"].mtime, 1700000000);
    EXPECT_EQ(rows["touched.jpg"].thumb, 0);
    EXPECT_FALSE(rows["touched.jpg"].media);
    EXPECT_EQ(rows["grown.jpg"].size, 3);
    EXPECT_EQ(rows["grown.jpg"].thumb, 0);
    EXPECT_FALSE(rows["grown.jpg"].media);
    EXPECT_EQ(library_counts()[1], 3);
    EXPECT_EQ(library_counts()[2], 11);
}

TEST_F(ScanRun, NamesThatAreNotUtf8AreEachOneRowThatARescanFindsUnchanged) {
    // Each byte that is not part of valid UTF-8 is stored as the lone surrogate U+DC00+byte (ED B2 80 to
    // ED B3 BF), which valid UTF-8 never holds; a valid name is stored as it is.
    const struct {
        std::string bytes, rel, dir, name, ext;
        std::int64_t cat;
    } cases[] = {
        {"dup\xFE.txt", "dup\xED\xB3\xBE.txt", "", "dup\xED\xB3\xBE.txt", "txt", 6},
        {"dup\xFF.txt", "dup\xED\xB3\xBF.txt", "", "dup\xED\xB3\xBF.txt", "txt", 6},
        // A name whose bytes are those of an escape is no escape: each of its bytes is escaped.
        {"dup\xED\xB3\xBE.txt", "dup\xED\xB3\xAD\xED\xB2\xB3\xED\xB2\xBE.txt", "",
         "dup\xED\xB3\xAD\xED\xB2\xB3\xED\xB2\xBE.txt", "txt", 6},
        // GBK 测试 as a folder, Latin-1 in the name.
        {"\xB2\xE2\xCA\xD4/caf\xE9.JPG", "\xED\xB2\xB2\xED\xB3\xA2\xED\xB3\x8A\xED\xB3\x94/caf\xED\xB3\xA9.JPG",
         "\xED\xB2\xB2\xED\xB3\xA2\xED\xB3\x8A\xED\xB3\x94", "caf\xED\xB3\xA9.JPG", "jpg", 0},
        // The extension is lower-cased around the escape.
        {"x/a.\xC3\x84\xFE", "x/a.\xC3\x84\xED\xB3\xBE", "x", "a.\xC3\x84\xED\xB3\xBE", "\xC3\xA4\xED\xB3\xBE", 9},
        {"x/\xE5\x9B\xBE.png", "x/\xE5\x9B\xBE.png", "x", "\xE5\x9B\xBE.png", "png", 0},
    };
    std::int64_t total = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        write(cases[i].bytes, std::string(i + 1, 'x'));  // sizes differ, so a row cannot stand for another
        total += static_cast<std::int64_t>(i + 1);
    }
    scan();
    auto rows = assets();
    ASSERT_EQ(rows.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        ASSERT_TRUE(rows.count(c.rel)) << c.bytes;
        expect_names(rows[c.rel], {c.rel, c.dir, c.name, c.ext, c.cat, static_cast<std::int64_t>(i + 1)}, c.bytes);
    }
    EXPECT_EQ(library_counts()[1], static_cast<std::int64_t>(std::size(cases)));
    EXPECT_EQ(library_counts()[2], total);
    // Each stored text names its own file again: a rescan finds every file unchanged.
    EXPECT_EQ(scan()[1], (Progress{"indexing", 0, 0, "写入索引…"}));
    EXPECT_EQ(assets().size(), std::size(cases));
}

TEST_F(ScanRun, ALibraryFolderWhoseOwnPathIsNotUtf8IsScanned) {
    const fs::path folder = library_.path() / "\xB2\xE2";
    write_file(folder / "a.txt", "abc");
    set_library_path((library_.path() / "\xED\xB2\xB2\xED\xB3\xA2").string());
    EXPECT_EQ(scan().back(), (Progress{"done", 1, 1, "完成"}));
    EXPECT_EQ(assets().count("a.txt"), 1u);
}

TEST_F(ScanRun, AnEmptyFolderEndsInDoneWithZeroCounts) {
    const std::vector<Progress> events = scan();
    const std::vector<Progress> expected = {WALKING_START, {"indexing", 0, 0, "写入索引…"}, {"done", 0, 0, "完成"}};
    EXPECT_EQ(events, expected);
    auto counts = library_counts();
    EXPECT_GT(counts[0], 0);
    EXPECT_EQ(counts[1], 0);
    EXPECT_EQ(counts[2], 0);
}

TEST_F(ScanRun, FindsEveryFileOfATreeDeeperThanTheOpenFolderLimit) {
    std::string rel;
    for (int depth = 0; depth < 150; ++depth) {
        rel += "d" + std::to_string(depth) + "/";
        write(rel + "f.txt");
    }
    write("d0/late.txt");  // listed in a folder whose descriptor the walk gave up on the way down
    scan();
    EXPECT_EQ(assets().size(), 151u);
}

TEST_F(ScanRun, FindsEveryFileOfATreeWhosePathsGrowPastWhatTheSystemTakes) {
    // 300 folders of 23 bytes, a file in each: the deepest lie below a path of about 7,200 bytes, past
    // PATH_MAX. A folder lists its file and its sub-folder in its file system's own order, so the walk
    // comes back to many folders whose descriptors it gave up on the way down.
    std::vector<std::string> names;
    for (int level = 1; level <= 300; ++level) names.push_back(fmt::format("level-{:03}-nested-folder", level));
    std::set<std::string> expected;
    std::string rel;
    const fs::path nested = make_nested(library_.path(), names, [&](std::size_t level, int folder) {
        rel += names[level - 1] + "/";
        write_file_at(folder, "f.txt", "x");
        expected.insert(rel + "f.txt");
    });
    ASSERT_GT((library_.path() / nested).native().size(), std::size_t{PATH_MAX});
    scan();
    const auto rows = assets();
    std::vector<std::string> missing;
    for (const std::string& rel_path : expected)
        if (!rows.count(rel_path)) missing.push_back(rel_path);
    EXPECT_TRUE(missing.empty()) << missing.size() << " files missing, the shallowest at level "
                                 << std::count(missing.front().begin(), missing.front().end(), '/');
    EXPECT_EQ(rows.size(), expected.size());
    EXPECT_EQ(library_counts()[1], 300);
}

TEST_F(ScanRun, AnOfflineFolderFailsAndLeavesTheIndexAlone) {
    write("a.jpg");
    scan();
    const auto before = assets();
    const auto counts = library_counts();
    const std::string gone = (library_ / "unplugged").string();
    set_library_path(gone);

    const std::vector<Progress> events = scan();
    const std::vector<Progress> expected = {{"error", 0, 0, "目录不在线：" + gone}};
    EXPECT_EQ(events, expected);
    EXPECT_EQ(assets().size(), before.size());
    EXPECT_EQ(library_counts(), counts);

    write("plain-file");
    set_library_path((library_ / "plain-file").string());
    EXPECT_EQ(scan()[0].detail, "目录不在线：" + (library_ / "plain-file").string());
}

TEST_F(ScanRun, AnUnknownLibraryFails) {
    sink_.clear();
    run_scan(app_, "ffffffffffffffff");
    const std::vector<Progress> expected = {{"error", 0, 0, "库不存在"}};
    EXPECT_EQ(sink_.progress(), expected);
}

TEST_F(ScanRun, ABrokenLockIsReported) {
    std::thread([&] {
        try {
            auto db = state_->db.lock();
            throw std::runtime_error("crash while holding the lock");
        } catch (...) {
        }
    }).join();
    ASSERT_TRUE(state_->db.is_broken());
    sink_.clear();
    run_scan(app_, LIB_ID);
    const std::vector<Progress> expected = {{"error", 0, 0, BROKEN_LOCK_TEXT}};
    EXPECT_EQ(sink_.progress(), expected);
}

// A sink that fails abnormally on the first walking event, to crash the scan from inside.
class CrashingSink : public RecordingSink {
public:
    void emit(std::string_view event, std::string payload) override {
        if (!crashed_ && payload.find("walking") != std::string::npos) {
            crashed_ = true;
            throw std::runtime_error("sink failure");
        }
        RecordingSink::emit(event, std::move(payload));
    }

private:
    bool crashed_ = false;
};

TEST_F(ScanRun, ACrashBecomesTheErrorOutcome) {
    write("a.jpg");
    CrashingSink crashing;
    app_.events = &crashing;
    run_scan(app_, LIB_ID);
    const std::vector<Progress> expected = {{"error", 0, 0, "扫描线程异常终止"}};
    EXPECT_EQ(crashing.progress(), expected);
    EXPECT_TRUE(assets().empty());
    EXPECT_FALSE(state_->db.is_broken());  // the crash came while the lock was free
}

// Forgets the library through the command's own body at the first walking event: the user's click
// while the scan walks the folder.
class ForgettingSink : public RecordingSink {
public:
    explicit ForgettingSink(AppState& state, std::string lib_id) : state_(state), lib_id_(std::move(lib_id)) {}
    void emit(std::string_view event, std::string payload) override {
        if (!forgotten_ && payload.find("walking") != std::string::npos) {
            forgotten_ = true;
            EXPECT_TRUE(forget_library(state_, lib_id_).has_value());
        }
        RecordingSink::emit(event, std::move(payload));
    }

private:
    AppState& state_;
    std::string lib_id_;
    bool forgotten_ = false;
};

TEST_F(ScanRun, AForgetDuringTheWalkWritesNoRow) {
    for (const char* rel : {"a.jpg", "b/c.mov", "d.txt"}) write(rel);
    ForgettingSink forgetting(*state_, LIB_ID);
    app_.events = &forgetting;
    run_scan(app_, LIB_ID);
    const std::vector<Progress> events = forgetting.progress();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (Progress{"error", 0, 0, NO_SUCH_LIBRARY_TEXT})) << events.back();
    EXPECT_TRUE(assets().empty());
}

// Every path below the folder with its kind, size, modification time and content digest.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat info {};
        EXPECT_EQ(::lstat(it->path().c_str(), &info), 0);
        std::string facts = std::to_string(info.st_mode) + " " + std::to_string(info.st_size) + " " +
                            std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
        if (S_ISREG(info.st_mode)) facts += " " + short_hash(read_file(it->path()));
        if (S_ISLNK(info.st_mode)) facts += " -> " + fs::read_symlink(it->path()).string();
        entries[it->path().string()] = facts;
    }
    return entries;
}

TEST_F(ScanRun, NeverWritesIntoTheLibraryFolder) {
    for (std::string rel : {"a.jpg", "b/c.mov", "b/d/e.txt", ".hidden/f.png", ".DS_Store", "node_modules/g.js"})
        write(rel, rel);
    fs::create_symlink("a.jpg", library_ / "link.jpg");
    const auto before = snapshot(library_.path());
    struct stat folder_before {};
    ASSERT_EQ(::stat(library_.path().c_str(), &folder_before), 0);

    scan();
    sql("UPDATE asset SET size=size+1 WHERE rel_path='a.jpg'");  // the second scan rewrites a row
    scan();

    EXPECT_EQ(snapshot(library_.path()), before);
    struct stat folder_after {};
    ASSERT_EQ(::stat(library_.path().c_str(), &folder_after), 0);
    EXPECT_EQ(folder_after.st_mtim.tv_sec, folder_before.st_mtim.tv_sec);
    EXPECT_EQ(folder_after.st_mtim.tv_nsec, folder_before.st_mtim.tv_nsec);
    EXPECT_EQ(folder_after.st_nlink, folder_before.st_nlink);
}

TEST_F(ScanRun, ScanLibraryAnswersNullAtOnceAndEachCallScansOnItsOwnThread) {
    write("a.jpg");
    std::shared_ptr<RecordingResponder> first, second;
    scan_library(make_call(app_, "scan_library", {{"libId", LIB_ID}}, first));
    scan_library(make_call(app_, "scan_library", {{"libId", LIB_ID}, {"extra", 1}}, second));
    for (const auto& responder : {first, second}) {
        // Answered before the call returned, not by the scan thread.
        EXPECT_EQ(responder->kind(), RecordingResponder::Kind::Json);
        EXPECT_EQ(responder->text(), "null");
    }
    ASSERT_TRUE(sink_.wait_for("done", 2));
    EXPECT_EQ(assets().size(), 1u);
}

TEST_F(ScanRun, ScanLibraryWithoutALibraryIdStartsNoScan) {
    for (nlohmann::json body : {nlohmann::json::object(), nlohmann::json{{"libId", 7}}}) {
        std::shared_ptr<RecordingResponder> responder;
        scan_library(make_call(app_, "scan_library", body, responder));
        EXPECT_EQ(responder->kind(), RecordingResponder::Kind::Error);
        EXPECT_NE(responder->text().find("libId"), std::string::npos) << responder->text();
        EXPECT_EQ(responder->answers(), 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(sink_.payloads().empty());
}

}  // namespace

namespace {

TEST_F(ScanRun, WritesItsStartIndexAndFailureLinesToTheLog) {
    const size_t logged_before = read_file(log_file()).size();
    write("a.jpg");
    write("b/c.txt");
    scan();
    run_scan(app_, "ffffffffffffffff");
    const std::string text = read_file(log_file()).substr(logged_before);
    EXPECT_NE(text.find(" INFO  开始扫描 " + library_.path().string() + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" INFO  索引完成：2 个文件，新增/变更 2，移除 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" ERROR 扫描失败：库不存在\n"), std::string::npos) << text;
}

}  // namespace
