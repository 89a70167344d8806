// make_playable on real media made by ffmpeg in a real library: stream copies, full conversions, audio
// copies, the cache, undecodable input, and a process without ffmpeg.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "categories/categories.h"
#include "preview/preview.h"
#include "support/media_fixtures.h"
#include "support/preview_fixture.h"
#include "tools/tools.h"
#include "viewer/viewer.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Playable = PreviewLibrary;

// The per-packet digests of one stream, as ffmpeg's framemd5 muxer lists them: equal lists mean the
// packets were copied, not encoded again.
std::vector<std::string> packet_digests(const fs::path& file, const std::string& stream) {
    // Captures ffmpeg's output; the framemd5 muxer writes to stdout ("-") while "-c copy" keeps
    // the chosen stream from being decoded, so each packet line carries a digest of that packet's
    // bytes as stored.
    ChildOptions options = capturing("/usr/bin/ffmpeg");
    options.args = {"-v", "error", "-i", file.string(), "-map", stream, "-c", "copy", "-f", "framemd5", "-"};
    auto ran = run_child(options);
    EXPECT_TRUE(ran && ran->succeeded());
    std::vector<std::string> digests;
    // After a failed run the expectation above is recorded and the lines are read from an empty
    // text, so the answer is an empty list.
    std::istringstream lines(ran ? ran->output : "");
    // Lines starting with '#' are the muxer's header; the digest is whatever follows the last
    // comma of a packet line.
    for (std::string line; std::getline(lines, line);)
        if (!line.starts_with('#')) digests.push_back(line.substr(line.rfind(',') + 1));
    return digests;
}

// The first video stream's codec, height and tag and the first audio stream's codec; an empty
// codec stands for an absent stream.
struct Streams {
    std::string video;  // codec, "" for none
    long height = 0;
    std::string audio;
    // Defaults to empty so cases that give only three fields leave the tag unchecked.
    std::string video_tag = "";  // checked when given
};

// Fields are filled only while still empty, so later streams of the same kind never overwrite the
// first; a failed probe records a failure and answers empty Streams.
Streams streams_of(const fs::path& file) {
    auto probe = ffprobe_json(file);
    EXPECT_TRUE(probe) << (probe ? "" : probe.error());
    Streams found;
    if (!probe) return found;
    for (const json& stream : probe->at("streams")) {
        if (stream.at("codec_type") == "video" && found.video.empty()) {
            found.video = stream.at("codec_name");
            found.height = stream.at("height");
            found.video_tag = stream.at("codec_tag_string");
        }
        if (stream.at("codec_type") == "audio" && found.audio.empty()) found.audio = stream.at("codec_name");
    }
    return found;
}

// Each source is built to force one path: clip.mkv (h264 + aac) is copied, big.AVI (mpeg4 at 2160
// lines) is converted and comes out 1080 high, talk.mka.mkv is converted because of its opus
// audio, song.flac becomes m4a, and phone.MOV's hevc is copied with its hev1 tag changed to hvc1.
TEST_F(Playable, CopiesOrConvertsByTheStreams) {
    const fs::path lib = library_dir();
    fs::create_directories(lib / "old");
    make_media({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=1", "-f", "lavfi", "-i",
                "sine=duration=1", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", (lib / "clip.mkv").string()});
    make_media({"-f", "lavfi", "-i", "testsrc=size=3840x2160:rate=5:duration=0.4", "-f", "lavfi", "-i",
                "sine=duration=0.4", "-c:v", "mpeg4", "-c:a", "mp3", (lib / "old/big.AVI").string()});
    make_media({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=1", "-f", "lavfi", "-i",
                "sine=duration=1", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "libopus", (lib / "talk.mka.mkv").string()});
    make_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", (lib / "song.flac").string()});
    make_media({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-c:v", "libx265", "-preset",
                "ultrafast", "-x265-params", "log-level=error", "-tag:v", "hev1", (lib / "phone.MOV").string()});
    make_media({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-c:v", "libx264", "-preset",
                "ultrafast", (lib / "silent.mp4").string()});
    const struct {
        const char* rel_path;
        const char* ext;
        Streams streams;
        bool copied;
    } cases[] = {
        {"clip.mkv", "mp4", {"h264", 240, "aac"}, true},
        {"old/big.AVI", "mp4", {"h264", 1080, "aac"}, false},
        {"talk.mka.mkv", "mp4", {"h264", 240, "aac"}, false},
        {"song.flac", "m4a", {"", 0, "aac"}, false},
        {"phone.MOV", "mp4", {"hevc", 120, "", "hvc1"}, true},
        {"silent.mp4", "mp4", {"h264", 120, ""}, true},
    };
    for (const auto& c : cases) {
        // The answer path is the hash of the relative path plus the kind's extension, e.g.
        // "old/big.AVI" gives its hash + ".mp4", so the source extension never carries over.
        const Answer answer = run(run_make_playable, "make_playable", c.rel_path);
        ASSERT_TRUE(answer.json) << c.rel_path << ": " << answer.error.value_or("");
        EXPECT_EQ(answer.path(), (previews() / (short_hash(c.rel_path) + "." + c.ext)).string());
        const Streams got = streams_of(answer.path());
        EXPECT_EQ(got.video, c.streams.video) << c.rel_path;
        EXPECT_EQ(got.height, c.streams.height) << c.rel_path;
        EXPECT_EQ(got.audio, c.streams.audio) << c.rel_path;
        if (!c.streams.video_tag.empty()) {
            EXPECT_EQ(got.video_tag, c.streams.video_tag) << c.rel_path;
        }
        // Equal packet digests show the video was copied rather than encoded again; audio-only
        // cases have no video to compare.
        if (!c.streams.video.empty()) {
            EXPECT_EQ(packet_digests(lib / c.rel_path, "0:v:0") == packet_digests(answer.path(), "0:v:0"), c.copied)
                << c.rel_path;
        }
    }
    // Exactly one entry per case means no .part or other temporary survived any of the six runs.
    EXPECT_EQ(preview_entries().size(), std::size(cases)) << "no temporary file may stay";
}

// The cached copy is overwritten with text and the source re-made with another duration; the
// second call still answers the same path and leaves the text untouched, so the copy is reused
// without looking at the source again.
TEST_F(Playable, SecondCallAnswersTheCopyEvenWhenTheSourceChanged) {
    make_media({"-f", "lavfi", "-i", "sine=duration=0.5", (library_dir() / "a.wav").string()});
    const std::string first = run(run_make_playable, "make_playable", "a.wav").path();
    ASSERT_TRUE(first.ends_with(".m4a")) << first;
    write_file(first, "the copy as it stands");
    make_media({"-f", "lavfi", "-i", "sine=duration=0.7", (library_dir() / "a.wav").string()});
    EXPECT_EQ(run(run_make_playable, "make_playable", "a.wav").path(), first);
    EXPECT_EQ(read_file(first), "the copy as it stands");
}

// A .part that an earlier process left (killed during its conversion) goes when the same copy is made
// again; one that a conversion still writes (it holds its lock) stays, and so do other files' parts.
TEST_F(Playable, MakingACopyAgainRemovesThePartsAnEarlierProcessLeft) {
    make_media({"-f", "lavfi", "-i", "sine=duration=0.5", (library_dir() / "a.wav").string()});
    const std::string hash = short_hash("a.wav");
    // Parts are named hash + "." + number + ".part"; left and at_work differ only in whether a
    // lock is held on them.
    const fs::path left = previews() / (hash + ".1700000000000000000.part");
    const fs::path at_work = previews() / (hash + ".1700000000000000001.part");
    const fs::path other = previews() / (short_hash("b.wav") + ".1700000000000000002.part");
    for (const fs::path& part : {left, at_work, other}) write_file(part, "part of a conversion");
    // flock locks belong to this open file description, so another exclusive lock attempt on
    // at_work fails while it stays open, which stands in for a conversion still writing.
    const int held = ::open(at_work.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    const Answer answer = run(run_make_playable, "make_playable", "a.wav");
    ::close(held);
    ASSERT_TRUE(answer.json) << answer.error.value_or("");
    // Survivors are the locked part, the finished copy and the other file's part; sorted to
    // compare with preview_entries as a list.
    std::vector<std::string> kept = {at_work.filename(), hash + ".m4a", other.filename()};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(preview_entries(), kept);
}

TEST_F(Playable, UndecodableInputIsLoggedAndLeavesNothing) {
    // 4096 bytes of 'x' under a .mkv name give ffmpeg nothing it can decode.
    write_file(library_dir() / "broken.mkv", std::string(4096, 'x'));
    write_file(previews() / "other.mp4", "another file's copy");
    const Answer answer = run(run_make_playable, "make_playable", "broken.mkv");
    ASSERT_TRUE(answer.error);
    EXPECT_FALSE(answer.error->empty());
    // The log line is the level, a fixed label, the relative path, " : " and the exact error text
    // the caller received.
    EXPECT_NE(new_log().find("ERROR 转可播放副本失败 broken.mkv : " + *answer.error + "\n"), std::string::npos) << new_log();
    // The unrelated copy stays with its content, so cleanup after a failure touches only this
    // file's outputs.
    EXPECT_EQ(preview_entries(), std::vector<std::string>{"other.mp4"});
    EXPECT_EQ(read_file(previews() / "other.mp4"), "another file's copy");
}

// A throwing job answers describe_crashed_job's text, without JOB_CRASHED_PREFIX and unlogged; a
// job that returns a failure has its text passed through unchanged and logged.
TEST_F(Playable, CrashedJobAnswersItsDescriptionUnlogged) {
    const Result<void> crashed = run_copy_job("make_playable", "a.mkv", []() -> Result<void> {
        throw std::runtime_error("muxer blew up");
    });
    ASSERT_FALSE(crashed);
    EXPECT_EQ(crashed.error(), describe_crashed_job("make_playable", std::make_exception_ptr(std::runtime_error("muxer blew up"))));
    EXPECT_FALSE(crashed.error().starts_with(JOB_CRASHED_PREFIX));
    EXPECT_NE(crashed.error().find("muxer blew up"), std::string::npos);
    EXPECT_EQ(new_log(), "");
    EXPECT_EQ(run_copy_job("make_playable", "b.mkv", [] { return Result<void>(fail("坏了")); }).error(), "坏了");
    EXPECT_NE(new_log().find("ERROR 转可播放副本失败 b.mkv : 坏了\n"), std::string::npos);
}

// Runs in a second process whose PATH holds no ffmpeg (the tools are looked up once per process).
TEST_F(Playable, DISABLED_WithoutFfmpeg) {
    // Runs only through FfmpegMissing below; the DISABLED_ prefix keeps normal runs from executing
    // it in a process that has already found ffmpeg.
    ASSERT_FALSE(ffmpeg_path());
    // "fLaC" is enough for a name that needs conversion, since the missing tool stops the job
    // before any decoding.
    write_file(library_dir() / "m/a.flac", "fLaC");
    const Answer answer = run(run_make_playable, "make_playable", "m/a.flac");
    EXPECT_EQ(answer.error, NO_FFMPEG_TO_CONVERT_TEXT);
    EXPECT_NE(new_log().find("ERROR 转可播放副本失败 m/a.flac : 本机没有 ffmpeg，装上后才能转换这种格式\n"),
              std::string::npos)
        << new_log();
    EXPECT_EQ(preview_entries(), std::vector<std::string>{});
}

TEST_F(Playable, FfmpegMissing) {
    fs::create_directories(root_ / "empty bin");
    // Reruns the disabled test in a new process whose PATH is only the empty directory.
    run_self("Playable.DISABLED_WithoutFfmpeg", (root_ / "empty bin").string());
}

// Copy is chosen only when the first video is h264 or hevc and the first audio, if it exists with
// a text name, is aac; a missing or non-array streams entry refuses the copy.
TEST(StreamCopy, DecidesFromTheFirstVideoAndAudioStreams) {
    const auto probe = [](json streams) { return json{{"streams", std::move(streams)}}; };
    const json h264 = {{"codec_type", "video"}, {"codec_name", "h264"}};
    const json hevc = {{"codec_type", "video"}, {"codec_name", "hevc"}};
    const json aac = {{"codec_type", "audio"}, {"codec_name", "aac"}};
    const json opus = {{"codec_type", "audio"}, {"codec_name", "opus"}};
    const json unnamed_audio = {{"codec_type", "audio"}, {"codec_name", 7}};
    const struct {
        const char* label;
        json probe;
        bool copy;
    } cases[] = {
        {"h264 + aac", probe({h264, aac}), true},
        {"hevc, no audio", probe({hevc}), true},
        {"h264 + opus", probe({h264, opus}), false},
        {"first audio decides", probe({h264, opus, aac}), false},
        {"audio without a text name", probe({h264, unnamed_audio}), true},
        {"mpeg4", probe({{{"codec_type", "video"}, {"codec_name", "mpeg4"}}, aac}), false},
        {"no video", probe({aac}), false},
        {"streams not an array", json{{"streams", 3}}, false},
        {"no streams", json::object(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(streams_fit_for_copy(c.probe), c.copy) << c.label;

    // "0:a:0?" lets sources without audio pass; for hevc the tag hvc1 is appended, which gives
    // phone.MOV its expected tag above.
    const std::vector<std::string> plain = {"-map", "0:v:0", "-map", "0:a:0?", "-c", "copy"};
    std::vector<std::string> tagged = plain;
    tagged.insert(tagged.end(), {"-tag:v", "hvc1"});
    EXPECT_EQ(remux_args(probe({h264, aac})), plain);
    EXPECT_EQ(remux_args(probe({hevc, aac})), tagged);
}

}  // namespace
