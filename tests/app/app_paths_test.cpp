// Files the system names awkwardly, on real folders with the real tools: a file below a path longer
// than the system takes, and names that are not UTF-8. The scan, its two passes and every command that
// reaches a file either work on exactly that file or answer a clear error.
#include <gtest/gtest.h>
#include <climits>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "lib/db.h"
#include "preview/preview.h"
#include "scan/scan.h"
#include "support/media_fixtures.h"
#include "support/preview_fixture.h"
#include "viewer/viewer.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* NAME_TOO_LONG = "File name too long (os error 36)";

// The answer's text: the value, or the error text.
std::string text_of(const Result<std::string>& answer) { return answer ? *answer : answer.error(); }
constexpr const char* RTF = "{\\rtf1\\ansi Tarnwick}";

// A stand-in for xdg-open that keeps the bytes of the argument it was given.
constexpr const char* FAKE_OPENER = "#!/bin/sh\nprintf '%s' \"$1\" > \"$(dirname \"$0\")/opened.part\"\n"
                                    "mv \"$(dirname \"$0\")/opened.part\" \"$(dirname \"$0\")/opened\"\n";

class AwkwardPaths : public PreviewLibrary {
protected:
    void SetUp() override {
        PreviewLibrary::SetUp();
        const fs::path make = root_ / "make";
        fs::create_directories(make);
        make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=1", "-frames:v", "1", (make / "p.png").string()});
        make_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", (make / "a.wav").string()});
        png_ = read_file(make / "p.png");
        wav_ = read_file(make / "a.wav");
    }

    // The four files every case holds, in the open folder `folder`, named `stem` and an extension; the
    // text file holds `text`.
    void put_files(int folder, const std::string& stem, const std::string& text) {
        write_file_at(folder, stem + ".png", png_);
        write_file_at(folder, stem + ".wav", wav_);
        write_file_at(folder, stem + ".rtf", RTF);
        write_file_at(folder, stem + ".txt", text);
    }

    void scan() { run_scan(app_, lib_id_); }

    std::optional<std::string> column(const char* name, const std::string& rel_path) {
        auto conn = state_->db.lock();
        auto select = Statement::prepare(**conn, fmt::format("SELECT CAST({} AS TEXT) FROM asset WHERE lib_id=?1 "
                                                             "AND rel_path=?2", name));
        EXPECT_TRUE(select && select->bind(1, lib_id_) && select->bind(2, rel_path));
        if (!select->step().value_or(false)) return std::nullopt;
        return select->optional_text(0).value_or(std::nullopt);
    }

    // What every command answers for the files `stem`.* in the folder `dir` (texts as the index holds
    // them), whose text file holds `text`.
    void expect_every_command_reaches(const std::string& dir, const std::string& stem, const std::string& text) {
        const std::string rel = dir.empty() ? stem : dir + "/" + stem;
        ASSERT_TRUE(column("size", rel + ".png")) << "the scan did not index " << rel;
        EXPECT_EQ(column("thumb", rel + ".png"), "1") << rel;
        EXPECT_NE(column("media", rel + ".wav").value_or("").find("\"dur\":1"), std::string::npos) << rel;

        const Answer head = run(run_read_head, "read_head", rel + ".txt");
        ASSERT_TRUE(head.bytes) << head.error.value_or("");
        EXPECT_EQ(std::string(head.bytes->begin(), head.bytes->end()), text);

        const struct {
            TaskBody body;
            const char* name;
            std::string ext;
            std::string marker;  // what the answered file holds near its start
        } commands[] = {
            {run_view_image, "view_image", ".png", "\xFF\xD8\xFF"},
            {run_view_doc, "view_doc", ".rtf", "%PDF-"},
            {run_make_playable, "make_playable", ".wav", "ftyp"},
        };
        for (const auto& c : commands) {
            const Answer answer = run(c.body, c.name, rel + c.ext);
            ASSERT_TRUE(answer.json) << c.name << " " << rel << ": " << answer.error.value_or("");
            EXPECT_LT(read_file(answer.path()).find(c.marker), 16u) << c.name << " " << answer.path();
        }
    }

    std::string png_, wav_;
};

// 300 folders of 23 bytes: the files lie below a path of about 7,200 bytes, past PATH_MAX.
std::vector<std::string> deep_folders() {
    std::vector<std::string> names;
    for (int level = 1; level <= 300; ++level) names.push_back(fmt::format("level-{:03}-nested-folder", level));
    return names;
}

TEST_F(AwkwardPaths, AFileBelowAPathLongerThanTheSystemTakesIsIndexedAndReachedByEveryCommand) {
    const fs::path nested = make_nested(library_dir(), deep_folders(), [&](std::size_t level, int folder) {
        if (level == 300) put_files(folder, "deep", "deepest");
    });
    ASSERT_GT((library_dir() / nested).native().size(), std::size_t{PATH_MAX});
    scan();
    expect_every_command_reaches(nested.string(), "deep", "deepest");

    // What must go to another program by its path cannot go there: a clear error, nothing started.
    const std::string full = (library_dir() / nested / "deep.txt").string();
    EXPECT_EQ(text_of(open_file(full)), NAME_TOO_LONG);
    EXPECT_EQ(text_of(reveal(full)), NAME_TOO_LONG);
}

TEST_F(AwkwardPaths, NamesThatAreNotUtf8AreReachedByEveryCommand) {
    // A GBK folder name (测试) and file names that differ only in a byte that is not UTF-8; in the index
    // each such byte b is the lone surrogate U+DC00+b.
    const std::string gbk_folder = "\xB2\xE2\xCA\xD4";
    const std::string gbk_text = "\xED\xB2\xB2\xED\xB3\xA2\xED\xB3\x8A\xED\xB3\x94";
    make_nested(library_dir(), {gbk_folder}, [&](std::size_t, int folder) {
        put_files(folder, "dup\xFE", "fe");
        put_files(folder, "dup\xFF", "ff");
    });
    scan();
    expect_every_command_reaches(gbk_text, "dup\xED\xB3\xBE", "fe");
    expect_every_command_reaches(gbk_text, "dup\xED\xB3\xBF", "ff");
}

TEST_F(AwkwardPaths, OpenAndRevealHandTheSystemTheOriginalBytes) {
    const fs::path bin = root_ / "bin";
    write_file(bin / "xdg-open", FAKE_OPENER);
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const fs::path opened = bin / "opened";
    write_file(library_dir() / "\xB2\xE2" / "caf\xE9.txt", "x");
    const std::string folder_text = (library_dir() / "\xED\xB2\xB2\xED\xB3\xA2").string();

    // No session bus to ask for the file manager: reveal opens the folder.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const char* name : {"PATH", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XDG_RUNTIME_DIR"}) {
        const char* old = std::getenv(name);
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    ::setenv("XDG_RUNTIME_DIR", root_.path().c_str(), 1);

    const auto handed = [&](Result<std::string> answer) {
        EXPECT_EQ(text_of(answer), "null");
        for (int i = 0; i < 200 && !fs::exists(opened); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string bytes = read_file(opened);
        fs::remove(opened);
        return bytes;
    };
    const std::string open_bytes = handed(open_file(folder_text + "/caf\xED\xB3\xA9.txt"));
    const std::string reveal_bytes = handed(reveal(folder_text + "/caf\xED\xB3\xA9.txt"));
    for (const auto& [name, value] : saved) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    EXPECT_EQ(open_bytes, (library_dir() / "\xB2\xE2" / "caf\xE9.txt").string());
    EXPECT_EQ(reveal_bytes, fs::canonical(library_dir() / "\xB2\xE2").string());
}

}  // namespace
