// The media-information pass on a real database with real media made by ffmpeg: the stored texts,
// cover art, failures and vanished files, the chunk events, a crashed job, and a process without tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "media/media.h"
#include "support/library_fixture.h"
#include "support/media_fixtures.h"
#include "thumb/thumb.h"
#include "tools/tools.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Category numbers as add_row and add_file take them; the row with category 6 below is not taken
// up by the pass at all.
constexpr int CAT_VIDEO = 2, CAT_AUDIO = 3;
// The eleven keys of the stored media text, in the order the stored JSON must keep.
const std::vector<std::string> MEDIA_KEYS = {"dur", "w", "h", "codec", "title", "artist", "album",
                                             "sr", "ch", "br", "peaks"};

// Log lines as log_lines gives them: the level is padded, so INFO is followed by two spaces, to
// the width of ERROR.
std::string info(std::string_view message) { return "INFO  " + std::string(message); }

Event media_event(std::uint64_t done, std::uint64_t total) {
    return {"media", done, total, fmt::format("读取音视频信息 {}/{}", done, total)};
}

class MediaPass : public ::testing::Test, public LibraryFixture {
protected:
    // Runs the real pass, with ffprobe and ffmpeg, on the fixture's library, state and data
    // folder.
    Result<void> run() { return media_pass(app, *state, lib_id, lib_dir, data_dir); }

    // The stored text parsed with its key order kept; checks that all eleven keys are there in order.
    nlohmann::ordered_json stored(const std::string& rel_path) {
        // A row with no stored text gives nullopt. Parsing "{}" instead lets the test go on, and
        // the key check then reports the gap.
        const std::optional<std::string> text = column_of("media", rel_path);
        EXPECT_TRUE(text.has_value()) << rel_path;
        nlohmann::ordered_json record = nlohmann::ordered_json::parse(text.value_or("{}"));
        std::vector<std::string> keys;
        for (const auto& item : record.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, MEDIA_KEYS) << rel_path;
        return record;
    }
};

}  // namespace

TEST_F(MediaPass, RealFilesStoreTheirFacts) {
    const fs::path cover = tmp / "cover.png";
    // A 600x400 picture, wider than the 512 to which the stored cover is capped below.
    make_media({"-f", "lavfi", "-i", "testsrc=size=600x400", "-frames:v", "1", cover.string()});
    const std::initializer_list<std::string> tags = {"-metadata", "title=Night Song", "-metadata", "artist=林",
                                                     "-metadata", "album=Tapes"};
    // Runs ffmpeg itself rather than make_media, so the title, artist and album tags can go after
    // the inputs and codecs but before the output path, within a 60-second limit.
    auto with_tags = [&](std::vector<std::string> args, const fs::path& out) {
        args.insert(args.end(), tags);
        args.push_back(out.string());
        ChildOptions options = capturing("/usr/bin/ffmpeg");
        options.args = {"-v", "error", "-y"};
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.time_limit = std::chrono::seconds(60);
        ASSERT_TRUE(run_child(options).value().succeeded()) << out;
    };
    fs::create_directories(lib_dir / "music");
    // An MP3 carrying the picture as an attached JPEG stream with ID3v2.3 tags; the FLAC below
    // carries it as PNG. Both must end up with the same facts and a JPEG cover.
    with_tags({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-i", cover.string(), "-t", "2", "-map",
               "0:a", "-map", "1:v", "-c:a", "libmp3lame", "-c:v", "mjpeg", "-disposition:v", "attached_pic",
               "-id3v2_version", "3"},
              lib_dir / "music/song.mp3");
    with_tags({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-i", cover.string(), "-t", "2", "-map",
               "0:a", "-map", "1:v", "-c:a", "flac", "-c:v", "png", "-disposition:v", "attached_pic"},
              lib_dir / "music/song.flac");
    // A constant amplitude of 0.5 at 8000 Hz gives every bar the same height, which is expected as
    // 96 'z' digits further down.
    make_media({"-f", "lavfi", "-i", "aevalsrc=0.5:s=8000:d=2", (lib_dir / "music/plain.wav").string()});
    // One second of silence, expected as 96 '0' digits.
    make_media({"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "1", (lib_dir / "music/silent.wav").string()});
    make_media({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=48000",
                "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", (lib_dir / "clip.mp4").string()});
    // The picture is added as a Matroska attachment, not as a video stream, so it must not be
    // taken for the video or become a cover.
    make_media({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "1", "-attach", cover.string(),
                "-metadata:s:t", "mimetype=image/png", "-c:v", "libx264", (lib_dir / "poster.mkv").string()});
    // Has an audio name but cannot be probed; it is the one failure expected in the log.
    write_file(lib_dir / "junk.mp3", "not media at all");
    for (const char* rel : {"music/song.mp3", "music/song.flac", "music/plain.wav", "music/silent.wav", "junk.mp3"})
        add_row(rel, CAT_AUDIO);
    add_row("gone.mp3", CAT_AUDIO);  // deleted after the walk
    add_row("clip.mp4", CAT_VIDEO);
    add_row("poster.mkv", CAT_VIDEO);
    ASSERT_TRUE(run().has_value());

    for (const char* rel : {"music/song.mp3", "music/song.flac"}) {
        nlohmann::ordered_json song = stored(rel);
        EXPECT_EQ(song["title"], "Night Song") << rel;
        EXPECT_EQ(song["artist"], "林") << rel;
        EXPECT_EQ(song["album"], "Tapes") << rel;
        EXPECT_EQ(song["sr"], 44100) << rel;
        EXPECT_EQ(song["ch"], 1) << rel;
        EXPECT_EQ(song["w"], 0) << rel;
        EXPECT_EQ(song["peaks"].get<std::string>().size(), 96u) << rel;
        EXPECT_NEAR(song["dur"].get<double>(), 2.0, 0.1) << rel;
        EXPECT_EQ(thumb_of(rel), THUMB_JPG) << rel;
        Result<json> picture = ffprobe_json(thumb_path(thumbs_dir(data_dir, lib_id), hash_for(rel), "jpg"));
        ASSERT_TRUE(picture.has_value()) << picture.error();
        EXPECT_EQ((*picture)["streams"][0]["width"], 512);  // 600 wide, capped
    }
    EXPECT_EQ(stored("music/song.mp3")["codec"], "mp3");
    EXPECT_EQ(stored("music/song.flac")["codec"], "flac");
    // The container's bit rate counts its header too: a little above 8000 Hz x 16 bits.
    const std::int64_t wav_br = stored("music/plain.wav")["br"];
    EXPECT_GE(wav_br, 128000);
    EXPECT_LT(wav_br, 130000);
    // The exact stored text for the WAV: a whole duration is written with ".0", and texts missing
    // from the file are stored empty.
    EXPECT_EQ(column_of("media", "music/plain.wav"),
              fmt::format(R"({{"dur":2.0,"w":0,"h":0,"codec":"pcm_s16le","title":"","artist":"","album":"","sr":8000,)"
                          R"("ch":1,"br":{},"peaks":"{}"}})",
                          wav_br, std::string(96, 'z')));
    EXPECT_EQ(thumb_of("music/plain.wav"), THUMB_NONE);
    EXPECT_EQ(stored("music/silent.wav")["peaks"], std::string(96, '0'));

    nlohmann::ordered_json clip = stored("clip.mp4");
    EXPECT_EQ(clip["codec"], "h264");
    EXPECT_EQ(clip["w"], 320);
    EXPECT_EQ(clip["h"], 240);
    EXPECT_EQ(clip["sr"], 48000);  // a video's first sound track
    EXPECT_EQ(clip["peaks"], "");
    nlohmann::ordered_json poster = stored("poster.mkv");  // the attached picture is not the video
    EXPECT_EQ(poster["codec"], "h264");
    EXPECT_EQ(poster["w"], 160);
    EXPECT_EQ(thumb_of("poster.mkv"), THUMB_NONE);  // videos never get a cover

    // A failed probe still stores "{}", which marks the row as done so the next run skips it.
    EXPECT_EQ(column_of("media", "junk.mp3"), "{}");
    // The vanished file leaves its column empty and logs nothing, as the loop over the lines
    // checks.
    EXPECT_EQ(column_of("media", "gone.mp3"), std::nullopt);
    const std::vector<std::string> lines = log_lines();
    ASSERT_GE(lines.size(), 3u);
    // Eight rows are counted: five audio files with names, the vanished one, and two videos.
    EXPECT_EQ(lines.front(), info("需读取音视频信息 8 个"));
    EXPECT_EQ(lines.back(), info("音视频信息读取结束，共处理 8 个"));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("ERROR 音视频信息读取失败 junk.mp3 : "); }),
              1);
    for (const std::string& line : lines) EXPECT_EQ(line.find("gone.mp3"), std::string::npos) << line;
    // Eight is below the first chunk of ten, so only the closing event 8/8 is sent.
    EXPECT_EQ(sink.events(), std::vector<Event>{media_event(8, 8)});

    // Probed files, also the failed one, are not taken up again; the vanished one is.
    ASSERT_TRUE(run().has_value());
    // Only gone.mp3 still has an empty column, so the second run takes up one row.
    EXPECT_EQ(sink.events().back(), media_event(1, 1));
}

TEST_F(MediaPass, TwentyFiveFilesAndACrashedJob) {
    // 23 audio files, a row whose file is absent, and a video make 25; the document row (category
    // 6) is left out of the count.
    for (int i = 0; i < 23; ++i) add_file(fmt::format("a{:02}.wav", i), "x", CAT_AUDIO);
    add_row("b-crash-gone.wav", CAT_AUDIO);
    add_file("c-video.mp4", "x", CAT_VIDEO);
    add_file("d-doc.txt", "x", 6);
    // A prober that throws stands for a crashing job. For a03.wav it gives the panic line and the
    // stored "{}". For the absent file no line is logged and its column stays empty.
    const MediaProber prober = [](const MediaJob& job, const fs::path&) -> Result<MediaUpdate> {
        if (job.rel_path == "a03.wav" || job.rel_path == "b-crash-gone.wav") throw std::runtime_error("crash");
        return MediaUpdate{job.rel_path, job.is_audio ? "audio" : "video", std::nullopt};
    };
    ASSERT_TRUE(media_pass_with(app, *state, lib_id, lib_dir, data_dir, prober).has_value());

    std::vector<Event> events = sink.events();
    ASSERT_EQ(events.size(), 3u);
    // Chunk events can arrive in any order, but the closing one always comes last; so all but the
    // last are sorted by done before comparing.
    std::sort(events.begin(), events.end() - 1, [](const Event& a, const Event& b) { return a.done < b.done; });
    // One event per full chunk of ten, 10 and 20, then the closing 25/25.
    EXPECT_EQ(events, (std::vector<Event>{media_event(10, 25), media_event(20, 25), media_event(25, 25)}));
    EXPECT_EQ(column_of("media", "a03.wav"), "{}");
    EXPECT_EQ(column_of("media", "a04.wav"), "audio");
    EXPECT_EQ(column_of("media", "c-video.mp4"), "video");
    EXPECT_EQ(column_of("media", "b-crash-gone.wav"), std::nullopt);
    EXPECT_EQ(column_of("media", "d-doc.txt"), std::nullopt);
    const std::vector<std::string> lines = log_lines();
    EXPECT_EQ(lines, (std::vector<std::string>{info("需读取音视频信息 25 个"), "ERROR 音视频信息读取 panic（已跳过）a03.wav",
                                               info("音视频信息读取结束，共处理 25 个")}));
}

TEST_F(MediaPass, OneFileSendsOnlyTheChunkEventAndNoneSendsNothing) {
    // An empty library sends no event and writes no log line.
    EXPECT_TRUE(run().has_value());
    EXPECT_TRUE(sink.events().empty());
    EXPECT_TRUE(log_lines().empty());
    add_row("gone.mp3", CAT_AUDIO);
    // A single row, even a vanished one, sends the closing event 1/1.
    EXPECT_TRUE(run().has_value());
    EXPECT_EQ(sink.events(), std::vector<Event>{media_event(1, 1)});
}

TEST(MediaPassWithoutTools, SkipsWithOneLine) {
    TempDir bin;
    // Runs this test binary again in a child process, selecting only the disabled child test by
    // filter and handing it an empty temporary directory.
    run_self("DISABLED_MediaPassWithoutToolsChild.*", bin.path().string());
}

// The DISABLED_ prefix keeps this test out of normal runs; it is meant for the child process
// started above, where neither ffmpeg nor ffprobe is found.
TEST(DISABLED_MediaPassWithoutToolsChild, SkipsWithOneLine) {
    LibraryFixture lib;
    lib.add_file("a.mp3", "x", CAT_AUDIO);
    // Finding no tools is not a failure: the pass returns a value, stores nothing, sends no event
    // and logs the single skip line.
    ASSERT_TRUE(media_pass(lib.app, *lib.state, lib.lib_id, lib.lib_dir, lib.data_dir).has_value());
    EXPECT_EQ(lib.column_of("media", "a.mp3"), std::nullopt);
    EXPECT_EQ(lib.log_lines(), std::vector<std::string>{info("系统没有 ffmpeg / ffprobe，跳过音视频信息（时长、波形、封面）")});
    EXPECT_TRUE(lib.sink.events().empty());
}
