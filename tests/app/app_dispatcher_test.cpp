// The dispatcher and the library commands, through dispatch_command on a real data directory.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "app/dispatcher.h"
#include "app/setup.h"
#include "lib/lock.h"
#include "scan/scan.h"
#include "support/recording_responder.h"
#include "support/temp_dir.h"

namespace {

using Kind = RecordingResponder::Kind;
using nlohmann::json;

// Each test gets its own TempDir as home and an App whose data directory is home/data; SetUp
// asserts that setup_app succeeded, so no command runs against a half-made state.
class Dispatcher : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(setup_app(app, home / "data")); }

    // Dispatches and waits for the answer; the responder is kept for inspection.
    std::shared_ptr<RecordingResponder> call(const std::string& name, json body = json::object()) {
        // make_call is handed this empty pointer, and the wait below relies on make_call having
        // filled it with the responder that records the answer.
        std::shared_ptr<RecordingResponder> responder;
        EXPECT_TRUE(dispatch_command(make_call(app, name, std::move(body), responder)));
        EXPECT_TRUE(responder->wait());
        return responder;
    }
    // Parses the answer text even after a failed kind check, so a non-JSON answer is reported by
    // the EXPECT first and then surfaces again when it is parsed.
    json value(const std::string& name, json body = json::object()) {
        auto responder = call(name, std::move(body));
        EXPECT_EQ(responder->kind(), Kind::Json) << responder->text();
        return json::parse(responder->text());
    }
    std::string error(const std::string& name, json body = json::object()) {
        auto responder = call(name, std::move(body));
        EXPECT_EQ(responder->kind(), Kind::Error) << responder->text();
        return responder->text();
    }
    std::filesystem::path data_dir() const { return app.state()->data_dir; }

    // home is declared before app, so it is built first and destroyed last: the App is torn down
    // while its data folder still exists.
    TempDir home;
    App app;
};

// A name counts only on an exact byte match: a changed letter case, a trailing blank, the empty
// name, a plugin-style name or a hyphen for the underscore all make dispatch_command return false,
// with no answer given.
TEST_F(Dispatcher, NamesAreMatchedWholeAndByteForByte) {
    for (const char* name : {"List_libraries", "list_libraries ", "", "plugin:dialog|open", "load-payload"}) {
        std::shared_ptr<RecordingResponder> responder;
        EXPECT_FALSE(dispatch_command(make_call(app, name, json::object(), responder))) << name;
        EXPECT_EQ(responder->answers(), 0);
    }
    EXPECT_EQ(command_not_found_text("List_libraries"), "command List_libraries not found");
}

// Each error text must contain every fragment listed for its case: the key, the command, and the
// kind that was sent (integer, boolean, null, sequence) next to what was expected.
TEST_F(Dispatcher, ArgumentErrorsNameKeyCommandAndReason) {
    struct Case {
        const char* command;
        json body;
        std::vector<std::string> mentions;
    };
    // Keys are case-sensitive ("libid" does not supply libId), and a body that is not an object
    // (an array, a string) is reported as missing the key.
    const Case cases[] = {
        {"open_library", {{"path", 42}}, {"`path`", "`open_library`", "integer", "expected a string"}},
        {"open_library", {{"path", true}}, {"`path`", "boolean", "expected a string"}},
        {"open_library", {{"path", nullptr}}, {"null", "expected a string"}},
        {"open_library", {{"path", json::array()}}, {"sequence"}},
        {"forget_library", json::object(), {"`libId`", "`forget_library`", "missing required key libId"}},
        {"forget_library", {{"libid", "x"}}, {"missing required key libId"}},
        {"load_payload", json::array({"a"}), {"`libId`", "missing required key libId"}},
        {"thumb_root", json("text"), {"missing required key libId"}},
    };
    for (const Case& c : cases) {
        const std::string text = error(c.command, c.body);
        for (const std::string& part : c.mentions) EXPECT_NE(text.find(part), std::string::npos) << text;
    }

    // A byte body where JSON arguments are expected; the text is read without wait(), so the
    // refusal is expected before dispatch_command returns.
    std::shared_ptr<RecordingResponder> responder;
    CommandCall raw = make_call(app, "open_library", json::object(), responder);
    raw.body = ByteBody{1, 2, 3};
    ASSERT_TRUE(dispatch_command(std::move(raw)));
    EXPECT_NE(responder->text().find("bytes payload"), std::string::npos) << responder->text();
}

// Only relPath is sent: the error about libId, naming view_image, shows that the preview task
// itself takes its arguments in the order libId, then relPath.
TEST_F(Dispatcher, PreviewTaskTakesItsOwnArgumentsOnTheWorker) {
    const std::string text = error("view_image", {{"relPath", "a.jpg"}});
    EXPECT_NE(text.find("`view_image`"), std::string::npos);
    EXPECT_NE(text.find("missing required key libId"), std::string::npos) << text;
}

// The extra key is ignored rather than refused; with no library opened, the list is [] and
// last_library is null.
TEST_F(Dispatcher, EmptyIndexAnswersEmptyListAndNoLastLibrary) {
    EXPECT_EQ(value("list_libraries", {{"extra", 1}}), json::array());
    EXPECT_TRUE(value("last_library").is_null());
}

// A trailing slash, the plain path and a symlink to the folder all resolve to one 16-character id,
// but name and path keep the text as sent, so the symlink's record says "link". The root "/" is
// named "/".
TEST_F(Dispatcher, OneFolderHasOneIdThroughTrailingSlashAndSymlink) {
    const auto folder = home / "Photos 2024";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directory_symlink(folder, home / "link");

    json first = value("open_library", {{"path", folder.string() + "/"}});
    json second = value("open_library", {{"path", folder.string()}});
    json third = value("open_library", {{"path", (home / "link").string()}});
    EXPECT_EQ(first["id"], second["id"]);
    EXPECT_EQ(first["id"], third["id"]);
    EXPECT_EQ(first["id"].get<std::string>().size(), 16u);
    EXPECT_EQ(first["name"], "Photos 2024");
    EXPECT_EQ(third["name"], "link");
    EXPECT_EQ(third["path"], (home / "link").string());
    EXPECT_EQ(value("list_libraries").size(), 1u);
    EXPECT_EQ(value("last_library")["id"], first["id"]);
    EXPECT_EQ(value("open_library", {{"path", "/"}})["name"], "/");

    // Key order of the record, as the page reads it.
    std::vector<std::string> keys;
    const std::string text = call("last_library")->text();
    for (const char* key : {"id", "path", "name", "lastOpenedAt", "lastScanAt", "fileCount", "totalSize", "online"}) {
        keys.push_back(key);
    }
    size_t at = 0;
    for (const std::string& key : keys) {
        auto found = text.find("\"" + key + "\":", at);
        ASSERT_NE(found, std::string::npos) << key << " in " << text;
        at = found;
    }
}

// A regular file, a missing path and a path with an embedded NUL byte (the 6-byte "/tmp\0x") are
// all refused. The first 18 bytes are the six three-byte UTF-8 characters of the prefix. No
// library is recorded for any of them.
TEST_F(Dispatcher, OpenLibraryRefusesWhatIsNoFolder) {
    write_file(home / "file.txt", "x");
    EXPECT_EQ(error("open_library", {{"path", (home / "file.txt").string()}}), "目录不存在：" + (home / "file.txt").string());
    EXPECT_EQ(error("open_library", {{"path", "/no/such/drive"}}), "目录不存在：/no/such/drive");
    EXPECT_EQ(error("open_library", {{"path", std::string("/tmp\0x", 6)}}).substr(0, 18), "目录不存在：");
    EXPECT_EQ(value("list_libraries"), json::array());
}

// 13 folders are opened and 12 are listed, so the list is capped at twelve entries.
TEST_F(Dispatcher, ListsTheTwelveOpenedMostRecently) {
    for (int i = 0; i < 13; ++i) {
        std::filesystem::create_directories(home / ("lib" + std::to_string(i)));
        value("open_library", {{"path", (home / ("lib" + std::to_string(i))).string()}});
    }
    // Same-second opens tie on time, so only the count is fixed here.
    EXPECT_EQ(value("list_libraries").size(), 12u);
}

// The odd ids "", "..", "a/b" and "." are answered with null, yet nothing outside the id's own
// folders is removed: thumbs/a/b/keep.jpg and library.db survive. The real id removes its row
// along with its thumbs and previews folders.
TEST_F(Dispatcher, ForgetRemovesRowsAndFoldersOnlyForPlainIds) {
    std::filesystem::create_directories(home / "lib");
    const std::string id = value("open_library", {{"path", (home / "lib").string()}})["id"];
    write_file(data_dir() / "thumbs" / id / "ab" / "x.jpg", "t");
    write_file(data_dir() / "previews" / id / "p.jpg", "p");
    write_file(data_dir() / "thumbs" / "a" / "b" / "keep.jpg", "k");

    for (const char* odd : {"", "..", "a/b", "."}) EXPECT_TRUE(value("forget_library", {{"libId", odd}}).is_null());
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "thumbs" / "a" / "b" / "keep.jpg"));
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "library.db"));

    EXPECT_TRUE(value("forget_library", {{"libId", id}}).is_null());
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "thumbs" / id));
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "previews" / id));
    EXPECT_TRUE(value("last_library").is_null());
    EXPECT_EQ(value("list_libraries"), json::array());
}

// Any id is accepted and the folder is never created. The empty id yields the thumbs folder with a
// trailing "/", because appending an empty path adds a separator.
TEST_F(Dispatcher, ThumbRootIsTheFolderTextForAnyId) {
    EXPECT_EQ(value("thumb_root", {{"libId", "abc"}}), (data_dir() / "thumbs" / "abc").string());
    EXPECT_EQ(value("thumb_root", {{"libId", ""}}), (data_dir() / "thumbs").string() + "/");
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "thumbs" / "abc"));
}

// An unknown id answers the library text; a missing file answers the operating system's text with
// its error number, here 2.
TEST_F(Dispatcher, UnknownLibraryAndMissingFiles) {
    EXPECT_EQ(error("load_payload", {{"libId", "0000000000000000"}}), "库不存在");
    EXPECT_EQ(error("reveal", {{"path", (home / "gone.jpg").string()}}), "No such file or directory (os error 2)");
}

// The guard is destroyed while the exception unwinds, which leaves the lock broken. From then on,
// every command that takes it answers BROKEN_LOCK_TEXT, and commands that take no lock keep
// working.
TEST_F(Dispatcher, BrokenLockIsAnsweredByEveryLaterCommand) {
    std::thread crashing([&] {
        try {
            auto guard = app.state()->db.lock();
            throw std::runtime_error("a task crashed while holding the lock");
        } catch (const std::runtime_error&) {
        }
    });
    crashing.join();
    EXPECT_EQ(error("list_libraries"), BROKEN_LOCK_TEXT);
    EXPECT_EQ(error("forget_library", {{"libId", "x"}}), BROKEN_LOCK_TEXT);
    EXPECT_EQ(error("load_payload", {{"libId", "x"}}), BROKEN_LOCK_TEXT);
    // thumb_root uses no lock.
    EXPECT_EQ(call("thumb_root", {{"libId", "x"}})->kind(), Kind::Json);
}

// A drive mounted at the library folder: a tmpfs that keeps its files while it is bound elsewhere, so
// that the library folder can be unmounted and mounted again with the same files. Needs root.
struct BoundDrive {
    // failure holds strerror's text when the tmpfs mount fails; it stays empty on success, which
    // is what the test checks before it skips.
    std::filesystem::path drive;
    std::filesystem::path folder;
    std::string failure;

    BoundDrive(std::filesystem::path store, std::filesystem::path at) : drive(std::move(store)), folder(std::move(at)) {
        std::filesystem::create_directories(drive);
        std::filesystem::create_directories(folder);
        if (::mount("tarnwick-test", drive.c_str(), "tmpfs", 0, "size=1m") != 0) failure = std::strerror(errno);
    }
    // Binding makes the library folder show the drive's files; unbinding leaves the bare
    // mount-point folder, which is empty.
    bool bind() { return ::mount(drive.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0; }
    bool unbind() { return ::umount2(folder.c_str(), 0) == 0; }
    // Lazy detaches, folder first since it is bound on top of the drive, and any error is ignored,
    // so an unbound folder or a failed mount is harmless here.
    ~BoundDrive() {
        ::umount2(folder.c_str(), MNT_DETACH);
        ::umount2(drive.c_str(), MNT_DETACH);
    }
};

// The scan made while the drive is bound records 2 files. After unbinding, the empty folder is
// reported offline, open_library refuses it, and a second scan keeps the recorded files instead of
// emptying the index.
TEST_F(Dispatcher, TheEmptyFolderAnUnmountedDriveLeavesIsOfflineAndItsIndexStays) {
    BoundDrive mounted(home / "drive", home / "Photos");
    if (!mounted.failure.empty()) GTEST_SKIP() << "a tmpfs cannot be mounted here (" << mounted.failure << "); mounting needs root";
    write_file(mounted.drive / "a.txt", "a");
    write_file(mounted.drive / "b" / "c.txt", "c");
    ASSERT_TRUE(mounted.bind());
    const std::string folder = mounted.folder.string();
    const std::string id = value("open_library", {{"path", folder}})["id"];
    run_scan(app, id);
    const json files = value("load_payload", {{"libId", id}})["files"];
    ASSERT_EQ(files.size(), 2u);

    ASSERT_TRUE(mounted.unbind());
    ASSERT_TRUE(std::filesystem::is_empty(mounted.folder));
    EXPECT_EQ(value("list_libraries")[0]["online"], false);
    EXPECT_EQ(value("last_library")["online"], false);
    EXPECT_EQ(error("open_library", {{"path", folder}}), "目录不存在：" + folder);
    run_scan(app, id);
    json offline = value("load_payload", {{"libId", id}});
    EXPECT_EQ(offline["stats"]["online"], false);
    EXPECT_EQ(offline["files"], files);

    // A folder that was never a mount point stays online when it is empty, and so does the drive's
    // folder once something is in it again without the drive.
    std::filesystem::create_directories(home / "empty");
    EXPECT_EQ(value("open_library", {{"path", (home / "empty").string()}})["online"], true);
    // With a file in it, the former mount point counts as online again even though the drive is
    // not bound.
    write_file(mounted.folder / "new.txt", "n");
    EXPECT_EQ(value("open_library", {{"path", folder}})["online"], true);
    std::filesystem::remove(mounted.folder / "new.txt");

    ASSERT_TRUE(mounted.bind());
    EXPECT_EQ(value("open_library", {{"path", folder}})["online"], true);
    run_scan(app, id);
    EXPECT_EQ(value("load_payload", {{"libId", id}})["files"], files);
}

// Keeps what a channel would hold back until it can send: the key and the making of the answer.
class HoldingResponder final : public Responder {
public:
    void answer_json(std::string) override { ++answers; }
    void answer_bytes(std::vector<std::uint8_t>) override { ++answers; }
    void answer_error(std::string) override { ++answers; }
    void answer_when_sendable(std::string key, MakeAnswer make_answer) override {
        share_key = std::move(key);
        make = std::move(make_answer);
    }
    int answers = 0;
    std::string share_key;
    MakeAnswer make;
};

// No load_payload call is answered directly. Equal arguments share a key and another id gets a
// different one, and an unknown id only fails once its answer is made.
TEST_F(Dispatcher, PayloadIsMadeOnlyWhenSendableAndKeyedByItsArguments) {
    std::filesystem::create_directories(home / "lib");
    const std::string id = value("open_library", {{"path", (home / "lib").string()}})["id"];
    auto hold = [&](json body) {
        auto responder = std::make_shared<HoldingResponder>();
        EXPECT_TRUE(dispatch_command(CommandCall{"load_payload", std::move(body), responder, &app}));
        return responder;
    };
    auto first = hold({{"libId", id}});
    auto second = hold({{"libId", id}});
    auto other = hold({{"libId", "0000000000000000"}});
    EXPECT_EQ(first->answers + second->answers + other->answers, 0);
    ASSERT_TRUE(first->make && second->make && other->make);
    EXPECT_EQ(first->share_key, second->share_key);
    EXPECT_NE(first->share_key, other->share_key);

    // Made later, the answer is the index as it is then.
    auto made = first->make();
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(json::parse(*made)["files"], json::array());
    EXPECT_TRUE(value("forget_library", {{"libId", id}}).is_null());
    auto gone = second->make();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "库不存在");
}

// The main thread's other commands are made only when sendable too, each call its own making: a
// command's effect happens when its answer is made.
TEST_F(Dispatcher, InlineCommandsAreMadeOnlyWhenSendableEachByItself) {
    std::filesystem::create_directories(home / "lib");
    const std::string id = value("open_library", {{"path", (home / "lib").string()}})["id"];
    const std::vector<std::pair<std::string, json>> calls = {
        {"list_libraries", json::object()}, {"last_library", json::object()}, {"thumb_root", {{"libId", id}}},
        {"forget_library", {{"libId", id}}},
    };
    std::vector<std::shared_ptr<HoldingResponder>> held;
    for (const auto& [name, body] : calls) {
        held.push_back(std::make_shared<HoldingResponder>());
        EXPECT_TRUE(dispatch_command(CommandCall{name, body, held.back(), &app}));
        EXPECT_EQ(held.back()->answers, 0) << name;
        ASSERT_TRUE(held.back()->make) << name;
        EXPECT_EQ(held.back()->share_key, "") << name;
    }
    // Not made yet, the forgetting has not happened.
    EXPECT_EQ(value("list_libraries", json::object()).size(), 1u);
    auto forgot = held.back()->make();
    ASSERT_TRUE(forgot) << forgot.error();
    EXPECT_EQ(value("list_libraries", json::object()), json::array());
    auto listed = held.front()->make();
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(json::parse(*listed), json::array());
}

// An App that was never set up has no state, yet the command is still accepted and answered at
// once with the state text.
TEST(DispatcherWithoutState, AnswersTheStateText) {
    App app;
    std::shared_ptr<RecordingResponder> responder;
    ASSERT_TRUE(dispatch_command(make_call(app, "list_libraries", json::object(), responder)));
    EXPECT_NE(responder->text().find("state not managed"), std::string::npos);
}

}  // namespace
