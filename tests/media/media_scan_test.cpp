// A real scan of a library folder runs the thumbnail pass and then the media pass, and the payload
// read afterwards carries the thumbnails and the media facts.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "app/library_commands.h"
#include "lib/library.h"
#include "media/media.h"
#include "scan/scan.h"
#include "support/library_fixture.h"
#include "support/media_fixtures.h"
#include "thumb/thumb.h"

using nlohmann::json;

namespace {

// The payload's file row of `name`.
json file_row(const json& payload, const std::string& name) {
    for (const json& row : payload["files"])
        if (row[1] == name) return row;
    ADD_FAILURE() << "no row for " << name;
    return json::array();
}

// Forgets the library, through the command's own body, when the first worker event of `phase` passes
// by: the user's click during that pass, while the pool makes the chunk.
class ForgettingSink final : public EventSink {
public:
    ForgettingSink(LibraryFixture& lib, std::string phase) : lib_(lib), phase_(std::move(phase)) {}
    void emit(std::string_view event, std::string payload) override {
        const json progress = json::parse(payload);
        if (progress["phase"] == phase_ && progress["done"] > 0 && !forgotten_.exchange(true)) {
            EXPECT_TRUE(forget_library(*lib_.state, lib_.lib_id).has_value());
        }
        lib_.sink.emit(event, std::move(payload));
    }

private:
    LibraryFixture& lib_;
    std::string phase_;
    std::atomic<bool> forgotten_{false};
};

}  // namespace

// A library forgotten during its own thumbnail or media pass: the pass stops at its next chunk, the
// scan ends in an error, and no folder of the forgotten library stays behind.
TEST(ScanWithPasses, ForgetDuringAPassLeavesNoFolderBehind) {
    TempDir media;
    make_media({"-f", "lavfi", "-i", "testsrc=size=600x400", "-frames:v", "1", (media / "cover.png").string()});
    make_media({"-f", "lavfi", "-i", "sine=sample_rate=22050", "-i", (media / "cover.png").string(), "-t", "1", "-map",
                "0:a", "-map", "1:v", "-c:a", "libmp3lame", "-c:v", "mjpeg", "-disposition:v", "attached_pic",
                (media / "song.mp3").string()});
    const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>\n";
    const struct {
        const char* phase;
        std::function<void(const std::filesystem::path&)> fill;
    } cases[] = {
        {"thumbs", [&](const std::filesystem::path& dir) {
             for (int i = 0; i < 250; ++i) write_file(dir / fmt::format("art/{:03}.svg", i), svg);
         }},
        {"media", [&](const std::filesystem::path& dir) {
             std::filesystem::create_directories(dir / "music");
             for (int i = 0; i < 15; ++i) std::filesystem::copy_file(media / "song.mp3", dir / fmt::format("music/{:02}.mp3", i));
         }},
    };
    for (const auto& c : cases) {
        LibraryFixture lib;
        c.fill(lib.lib_dir);
        ForgettingSink forgetting(lib, c.phase);
        lib.app.events = &forgetting;
        run_scan(lib.app, lib.lib_id);
        const std::vector<Event> events = lib.sink.events();
        ASSERT_FALSE(events.empty()) << c.phase;
        EXPECT_EQ(events.back(), (Event{"error", 0, 0, NO_SUCH_LIBRARY_TEXT})) << c.phase << ": " << events.back();
        EXPECT_FALSE(std::filesystem::exists(thumbs_dir(lib.data_dir, lib.lib_id))) << c.phase;
        EXPECT_FALSE(std::filesystem::exists(lib.data_dir / "previews" / lib.lib_id)) << c.phase;
    }
}

TEST(ScanWithPasses, PayloadCarriesThumbnailsAndFacts) {
    LibraryFixture lib;
    const std::string lib_dir = lib.lib_dir.string();
    make_media({"-f", "lavfi", "-i", "testsrc=size=800x600", "-frames:v", "1", lib_dir + "/photo.jpg"});
    make_media({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "2", "-c:v", "libx264", "-pix_fmt",
                "yuv420p", lib_dir + "/clip.mp4"});
    make_media({"-f", "lavfi", "-i", "sine=sample_rate=22050", "-t", "1", "-metadata", "title=T", "-metadata",
                "artist=A", "-metadata", "album=B", "-c:a", "libmp3lame", lib_dir + "/song.mp3"});
    write_file(lib.lib_dir / "notes.txt", "text");

    run_scan(lib.app, lib.lib_id);
    std::vector<std::string> phases;
    for (const Event& e : lib.sink.events())
        if (phases.empty() || phases.back() != e.phase) phases.push_back(e.phase);
    EXPECT_EQ(phases, (std::vector<std::string>{"walking", "indexing", "thumbs", "media", "done"}));

    Result<std::string> text = load_payload(lib.app, *lib.state, lib.lib_id);
    ASSERT_TRUE(text.has_value()) << text.error();
    const json payload = json::parse(*text);
    const json photo = file_row(payload, "photo.jpg"), clip = file_row(payload, "clip.mp4"),
               song = file_row(payload, "song.mp3"), notes = file_row(payload, "notes.txt");
    EXPECT_EQ(photo[5], THUMB_JPG);
    EXPECT_EQ(clip[5], THUMB_JPG);
    EXPECT_EQ(song[5], THUMB_NONE);  // no cover picture
    EXPECT_EQ(notes[5], THUMB_NONE);
    EXPECT_EQ(clip[7], json::parse(R"([2.0,320,240,"h264"])"));
    EXPECT_EQ(song[7][3], "mp3");
    EXPECT_EQ(song[11][0], "T");
    EXPECT_EQ(song[11][1], "A");
    EXPECT_EQ(song[11][2], "B");
    EXPECT_EQ(song[11][3], 22050);
    EXPECT_EQ(song[12].get<std::string>().size(), 96u);
    EXPECT_EQ(notes[7], 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(
        thumb_path(thumbs_dir(lib.data_dir, lib.lib_id), photo[6].get<std::string>(), "jpg")));
}
