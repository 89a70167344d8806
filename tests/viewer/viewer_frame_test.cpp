// The preview frame through the real task bodies: path forms, library lookup, offline files, read_head,
// preview keys and crashed jobs.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/dispatcher.h"
#include "categories/categories.h"
#include "lib/lock.h"
#include "preview/preview.h"
#include "support/preview_fixture.h"
#include "viewer/viewer.h"

namespace {

using Frame = PreviewLibrary;

// Each body is run under the task name it is paired with, which also labels the failures.
struct Task {
    TaskBody body;
    const char* name;
};
const Task TASKS[] = {{run_read_head, "read_head"},
                      {run_view_image, "view_image"},
                      {run_view_doc, "view_doc"},
                      {run_make_playable, "make_playable"}};

// Backslashes are not separators, so "a\\..\\b" is one name. "..a" is a name, not a climb. A ".."
// component is refused even when, as in "a/..", it stays inside. A leading "/" or "." is refused,
// but "./" in the middle is accepted.
TEST(RelPathForm, AcceptsPlainRelativePathsOnly) {
    const struct {
        const char* rel_path;
        bool ok;
    } cases[] = {
        {"a.txt", true},  {"a//b.txt", true},   {"a/./b", true},  {"a/", true},    {"", true},
        {"a\\..\\b", true}, {"..a/b", true},    {"/etc/passwd", false}, {"../x", false}, {"a/../../b", false},
        {"a/..", false},  {".", false},        {"./a", false},   {"..", false},   {"//a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(rel_path_form_ok(c.rel_path), c.ok) << '"' << c.rel_path << '"';
}

// With the database lock broken, a bad path still answers its own text: the form check comes before
// the database is touched. A good path reaches the lock and answers the broken-lock text.
TEST_F(Frame, BadPathsAreRefusedBeforeTheDatabase) {
    // Throwing while the guard is alive leaves the database lock broken, as it would be after a
    // job that dies holding it.
    try {
        auto held = state_->db.lock();
        throw std::runtime_error("a job fails while it holds the lock");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(state_->db.is_broken());
    for (const Task& task : TASKS) {
        for (const char* bad : {"../x", "/etc/passwd", "a/../../b", "./a"})
            EXPECT_EQ(run(task.body, task.name, bad).error, BAD_PATH_TEXT) << task.name << ' ' << bad;
        EXPECT_EQ(run(task.body, task.name, "a.txt").error, BROKEN_LOCK_TEXT) << task.name;
    }
}

// An unknown library id answers its own text. An empty path, a folder with or without a trailing
// slash, and a missing file all answer as offline.
TEST_F(Frame, ResolveFailuresAreAnsweredWithoutALogLine) {
    write_file(library_dir() / "a.txt", "abc");
    std::filesystem::create_directories(library_dir() / "sub");
    write_file(root_ / "elsewhere.txt", "x");
    const struct {
        nlohmann::json args;
        std::string expected;
    } cases[] = {
        {{{"libId", "0123456789abcdef"}, {"relPath", "a.txt"}}, NO_SUCH_LIBRARY_TEXT},
        {{{"libId", lib_id_}, {"relPath", ""}}, OFFLINE_TEXT},
        {{{"libId", lib_id_}, {"relPath", "sub"}}, OFFLINE_TEXT},
        {{{"libId", lib_id_}, {"relPath", "sub/"}}, OFFLINE_TEXT},
        {{{"libId", lib_id_}, {"relPath", "missing.txt"}}, OFFLINE_TEXT},
    };
    for (const Task& task : TASKS)
        for (const auto& c : cases) EXPECT_EQ(run_with(task.body, task.name, c.args).error, c.expected) << task.name << c.args;
    // None of these answers may write a log line.
    EXPECT_EQ(new_log(), "");
}

TEST_F(Frame, ArgumentsAreTakenByTheTaskLibIdFirst) {
    // A missing argument is reported with its name and the task's name. libId is checked before
    // relPath, so this call fails on libId alone.
    const Answer no_lib = run_with(run_view_image, "view_image", nlohmann::json{{"relPath", "a.jpg"}});
    ASSERT_TRUE(no_lib.error);
    EXPECT_NE(no_lib.error->find("libId"), std::string::npos) << *no_lib.error;
    EXPECT_NE(no_lib.error->find("view_image"), std::string::npos) << *no_lib.error;
    const Answer no_path = run_with(run_make_playable, "make_playable", nlohmann::json{{"libId", lib_id_}});
    ASSERT_TRUE(no_path.error);
    EXPECT_NE(no_path.error->find("relPath"), std::string::npos) << *no_path.error;
}

// Through the dispatcher: the calls go to the preview pool and are answered from there.
TEST_F(Frame, DispatchedPreviewTasksAnswerFromThePool) {
    write_file(library_dir() / "n.txt", "note");
    const struct {
        const char* name;
        nlohmann::json args;
    } calls[] = {
        {"read_head", {{"libId", lib_id_}, {"relPath", "n.txt"}}},
        {"view_doc", {{"relPath", "n.txt"}}},
        {"make_playable", {{"libId", lib_id_}, {"relPath", "../n.txt"}}},
    };
    std::vector<std::shared_ptr<TaskResponder>> responders;
    for (const auto& c : calls) {
        responders.push_back(std::make_shared<TaskResponder>());
        // Acceptance only means the call was queued. Each answer is collected later through its
        // responder.
        ASSERT_TRUE(dispatch_command(CommandCall{c.name, c.args, responders.back(), &app_}));
    }
    EXPECT_EQ(responders[0]->wait().bytes, (std::vector<std::uint8_t>{'n', 'o', 't', 'e'}));
    EXPECT_NE(responders[1]->wait().error.value_or("").find("libId"), std::string::npos);
    EXPECT_EQ(responders[2]->wait().error, BAD_PATH_TEXT);
}

TEST_F(Frame, ReadHeadAnswersAtMostTheLimit) {
    std::string big(5 * 1024 * 1024, '\0');
    // The byte pattern changes with each 4096-byte block, so an answer cut at the wrong offset or
    // taken from the wrong block cannot match.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    write_file(library_dir() / "empty.txt", "");
    write_file(library_dir() / "big.log", big);
    write_file(library_dir() / "d/small.md", "# head\n");
    const struct {
        const char* rel_path;
        std::string expected;
    } cases[] = {
        {"empty.txt", ""},
        {"big.log", big.substr(0, HEAD_LIMIT)},
        {"d//small.md", "# head\n"},
    };
    for (const auto& c : cases) {
        const Answer answer = run(run_read_head, "read_head", c.rel_path);
        ASSERT_TRUE(answer.bytes) << c.rel_path << ' ' << answer.error.value_or("");
        EXPECT_EQ(answer.bytes->size(), c.expected.size()) << c.rel_path;
        EXPECT_TRUE(std::string(answer.bytes->begin(), answer.bytes->end()) == c.expected) << c.rel_path;
    }
    // HEAD_LIMIT is 2 MiB, so the 5 MiB file is cut and the smaller files come back whole,
    // including an empty one as zero bytes.
    EXPECT_EQ(HEAD_LIMIT, 2097152u);
}

TEST_F(Frame, UnpluggedLibraryAnswersOfflineAlsoWhenCached) {
    write_file(library_dir() / "notes.txt", "text");
    const std::string key = preview_key(library_dir() / "notes.txt", "notes.txt");
    // A rendering of this version is in the cache, yet the file test comes first.
    write_file(previews() / (key + ".jpg"), "cached");
    write_file(previews() / (key + ".pdf"), "%PDF cached");
    std::filesystem::rename(library_dir(), root_ / "unplugged");
    for (const Task& task : TASKS) EXPECT_EQ(run(task.body, task.name, "notes.txt").error, OFFLINE_TEXT) << task.name;
}

TEST_F(Frame, PreviewKeysFollowPathSpellingAndTime) {
    write_file(library_dir() / "a/b.txt", "x");
    const auto file = library_dir() / "a/b.txt";
    set_mtime(file, 1700000000);
    // The key is a short hash of the path as spelled, then a dash and the mtime in seconds. For
    // example, 1700000000 gives "<hash>-1700000000", and "a//b.txt" hashes to a different key.
    EXPECT_EQ(preview_key(file, "a/b.txt"), short_hash("a/b.txt") + "-1700000000");
    EXPECT_NE(preview_key(file, "a/b.txt"), preview_key(file, "a//b.txt"));
    // An mtime one day before the epoch is clamped to 0, and a missing file also gives 0.
    set_mtime(file, -86400);
    EXPECT_TRUE(preview_key(file, "a/b.txt").ends_with("-0"));
    EXPECT_TRUE(preview_key(library_dir() / "gone", "gone").ends_with("-0"));
}

TEST_F(Frame, CrashedJobIsAnsweredWithItsDescriptionAndLogged) {
    // An exception in the job becomes an error that starts with JOB_CRASHED_PREFIX and names the
    // task and the exception text. It is logged as an ERROR line with the relative path.
    const Result<int> crashed = run_blocking("view_image", "x/y.heic", []() -> Result<int> {
        throw std::runtime_error("decoder blew up");
    });
    ASSERT_FALSE(crashed);
    EXPECT_TRUE(crashed.error().starts_with(JOB_CRASHED_PREFIX)) << crashed.error();
    EXPECT_NE(crashed.error().find("view_image"), std::string::npos);
    EXPECT_NE(crashed.error().find("decoder blew up"), std::string::npos);
    EXPECT_NE(new_log().find("ERROR 预览失败 x/y.heic : " + crashed.error() + "\n"), std::string::npos) << new_log();

    // An ordinary failure is answered as its own text, unprefixed, and is logged the same way.
    const Result<int> failed = run_blocking("read_head", "z", []() -> Result<int> { return fail("磁盘坏了"); });
    EXPECT_EQ(failed.error(), "磁盘坏了");
    EXPECT_NE(new_log().find("预览失败 z : 磁盘坏了\n"), std::string::npos);
}

TEST(PathAnswer, IsTheJsonStringOfThePathsText) {
    EXPECT_EQ(path_answer("/a/\xE5\x9B\xBE.jpg"), "\"/a/\xE5\x9B\xBE.jpg\"");
    EXPECT_EQ(path_answer("/a/\xFF.jpg"), "\"/a/\\udcff.jpg\"");
}

TEST(LowerExtension, TakesTheTextAfterTheLastDot) {
    const struct {
        const char* name;
        const char* ext;
    } cases[] = {{"a/IMG.DNG", "dng"}, {"a.tar.GZ", "gz"}, {".profile", ""}, {"noext", ""}, {"trail.", ""}, {"..x", "x"}};
    for (const auto& c : cases) EXPECT_EQ(lower_extension(c.name), c.ext) << c.name;
}

}  // namespace
