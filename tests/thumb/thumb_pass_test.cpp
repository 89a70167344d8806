// The thumbnail pass on a real database and real folders: layout, reuse, chunks and their events, the
// make_thumb table with real ffmpeg, per-file failures and a crashed job, and a process without ffmpeg.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/library_commands.h"
#include "image/image.h"
#include "lib/library.h"
#include "media/media.h"
#include "support/heic_fixtures.h"
#include "support/library_fixture.h"
#include "support/media_fixtures.h"
#include "thumb/thumb.h"
#include "tools/tools.h"

namespace fs = std::filesystem;

namespace {

constexpr int CAT_PHOTO = 0, CAT_VIDEO = 2, CAT_AUDIO = 3, CAT_DESIGN = 4;
const std::string SVG = "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>\n";

std::string info(std::string_view message) { return "INFO  " + std::string(message); }
std::string error(std::string_view message) { return "ERROR " + std::string(message); }

Event thumbs_event(std::uint64_t done, std::uint64_t total) {
    return {"thumbs", done, total, fmt::format("生成缩略图 {}/{}", done, total)};
}

class ThumbPass : public ::testing::Test, public LibraryFixture {
protected:
    Result<void> run() { return thumb_pass(app, *state, lib_id, lib_dir, data_dir); }
    fs::path thumbs() const { return thumbs_dir(data_dir, lib_id); }
    fs::path thumb_of_file(const std::string& rel_path, const char* ext) const {
        return thumb_path(thumbs(), hash_for(rel_path), ext);
    }
};

}  // namespace

TEST(ThumbLayout, FolderAndNames) {
    EXPECT_EQ(thumbs_dir("/d", "00112233aabbccdd"), fs::path("/d/thumbs/00112233aabbccdd"));
    EXPECT_EQ(thumb_path("/t", "3f00aa11bb22cc33", "jpg"), fs::path("/t/3f/3f00aa11bb22cc33.jpg"));
    EXPECT_EQ(thumb_path("/t", "3f00aa11bb22cc33", "svg"), fs::path("/t/3f/3f00aa11bb22cc33.svg"));
}

TEST_F(ThumbPass, NothingToDoStillCreatesTheFolder) {
    EXPECT_TRUE(run().has_value());
    EXPECT_TRUE(fs::is_directory(thumbs()));
    EXPECT_TRUE(sink.events().empty());
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(ThumbPass, ReusesExistingFilesJpgBeforeSvg) {
    add_file("both.svg", SVG, CAT_DESIGN);
    add_file("svg-only.svg", SVG, CAT_DESIGN);
    add_file("changed.jpg", "new content", CAT_PHOTO);
    write_file(thumb_of_file("both.svg", "jpg"), "old jpg");
    write_file(thumb_of_file("both.svg", "svg"), "old svg");
    write_file(thumb_of_file("svg-only.svg", "svg"), "old svg");
    write_file(thumb_of_file("changed.jpg", "jpg"), "old picture");

    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(thumb_of("both.svg"), THUMB_JPG);
    EXPECT_EQ(thumb_of("svg-only.svg"), THUMB_SVG);
    EXPECT_EQ(thumb_of("changed.jpg"), THUMB_JPG);
    EXPECT_EQ(read_file(thumb_of_file("changed.jpg", "jpg")), "old picture");  // kept, not made again
    EXPECT_TRUE(sink.events().empty());
    EXPECT_EQ(log_lines(), std::vector<std::string>{info("沿用已有缩略图 3 张")});
}

// Paths whose thumbnails fall into the subfolder `prefix`, in rel_path order.
std::vector<std::string> paths_in_subfolder(std::string_view prefix, std::size_t count) {
    std::vector<std::string> paths;
    for (int i = 0; paths.size() < count; ++i) {
        std::string rel = fmt::format("notes/{:05}.txt", i);
        if (short_hash(rel).starts_with(prefix)) paths.push_back(std::move(rel));
    }
    return paths;
}

// What lies at a file's thumbnail names decides its reuse the same way whether the pass asks for each
// file or reads a subfolder once (which it does when many of its rows fall into one subfolder).
TEST_F(ThumbPass, ReuseFollowsWhatLiesAtEachNameInFewAndManyRowsOfASubfolder) {
    const std::vector<std::string> paths = paths_in_subfolder("3f", 40);
    const std::vector<std::string> others = paths_in_subfolder("00", 40);
    const fs::path elsewhere = tmp / "elsewhere.jpg";
    write_file(elsewhere, "a picture");
    struct Case {
        const char* what;
        std::function<void(const fs::path& jpg, const fs::path& svg)> place;
        int state;
    };
    const Case cases[] = {
        {"a jpg", [](const fs::path& jpg, const fs::path&) { write_file(jpg, "j"); }, THUMB_JPG},
        {"an svg", [](const fs::path&, const fs::path& svg) { write_file(svg, "s"); }, THUMB_SVG},
        {"both", [](const fs::path& jpg, const fs::path& svg) { write_file(jpg, "j"); write_file(svg, "s"); }, THUMB_JPG},
        {"a folder by the jpg's name", [](const fs::path& jpg, const fs::path&) { fs::create_directories(jpg); }, THUMB_JPG},
        {"a link to a file", [&](const fs::path& jpg, const fs::path&) { fs::create_symlink(elsewhere, jpg); }, THUMB_JPG},
        {"a dangling link, and an svg",
         [&](const fs::path& jpg, const fs::path& svg) {
             fs::create_symlink(tmp / "nowhere.jpg", jpg);
             write_file(svg, "s");
         },
         THUMB_SVG},
        {"a dangling link", [&](const fs::path& jpg, const fs::path&) { fs::create_symlink(tmp / "nowhere.jpg", jpg); }, THUMB_NONE},
        {"nothing", [](const fs::path&, const fs::path&) {}, THUMB_NONE},
    };
    for (const std::size_t rows : {std::size(cases), paths.size()}) {
        SCOPED_TRACE(rows);
        fs::remove_all(thumbs());
        {
            auto conn = state->db.lock();
            ASSERT_TRUE(exec_batch(**conn, "DELETE FROM asset"));
        }
        for (std::size_t i = 0; i < rows; ++i) {
            add_row(paths[i], 6);
            add_row(others[i], 6);
        }
        for (std::size_t i = 0; i < std::size(cases); ++i)
            cases[i].place(thumb_of_file(paths[i], "jpg"), thumb_of_file(paths[i], "svg"));
        // A thumbnail in another file's subfolder is no thumbnail of its own file.
        write_file(thumbs() / "3f" / (hash_for(others[0]) + ".jpg"), "misplaced");

        ASSERT_TRUE(run().has_value());
        for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(thumb_of(paths[i]), cases[i].state) << cases[i].what;
        for (std::size_t i = std::size(cases); i < rows; ++i) EXPECT_EQ(thumb_of(paths[i]), THUMB_NONE) << paths[i];
        for (std::size_t i = 0; i < rows; ++i) EXPECT_EQ(thumb_of(others[i]), THUMB_NONE) << others[i];
    }
}

TEST_F(ThumbPass, ChunksOf100WithWorkerAndChunkEvents) {
    for (int i = 0; i < 101; ++i) add_file(fmt::format("art/{:03}.svg", i), SVG + std::to_string(i), CAT_DESIGN);
    ASSERT_TRUE(run().has_value());

    const std::vector<Event> events = sink.events();
    ASSERT_EQ(events.size(), 8u);
    EXPECT_EQ(events[0], thumbs_event(0, 101));
    std::vector<Event> workers(events.begin() + 1, events.begin() + 6);  // may arrive in any order
    std::sort(workers.begin(), workers.end(), [](const Event& a, const Event& b) { return a.done < b.done; });
    EXPECT_EQ(workers, (std::vector<Event>{thumbs_event(20, 101), thumbs_event(40, 101), thumbs_event(60, 101),
                                           thumbs_event(80, 101), thumbs_event(100, 101)}));
    EXPECT_EQ(events[6], thumbs_event(100, 101));
    EXPECT_EQ(events[7], thumbs_event(101, 101));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{info("需生成缩略图 101 张"), info("缩略图生成结束，共处理 101 张")}));
    for (int i : {0, 57, 100}) {
        const std::string rel = fmt::format("art/{:03}.svg", i);
        EXPECT_EQ(thumb_of(rel), THUMB_SVG);
        EXPECT_EQ(read_file(thumb_of_file(rel, "svg")), SVG + std::to_string(i));  // a byte copy
        EXPECT_FALSE(fs::exists(thumb_of_file(rel, "jpg")));
    }
}

// Files that no thumbnail can be made of count as jobs like any other: in the chunks, in every event
// and in the log lines; they only never reach the maker.
TEST_F(ThumbPass, FilesWithoutAWayToAThumbnailCountInEveryChunkButAreNeverMade) {
    std::vector<std::string> svgs;
    for (int i = 0; i < 250; ++i) {
        const std::string rel = fmt::format("m/{:03}.{}", i, i % 9 == 4 ? "svg" : i % 2 ? "txt" : "mp3");
        if (rel.ends_with(".svg")) {
            add_file(rel, SVG, CAT_DESIGN);
            svgs.push_back(rel);
        } else {
            add_row(rel, rel.ends_with(".txt") ? 6 : CAT_AUDIO);
        }
    }
    std::mutex made_mutex;
    std::vector<std::string> made;
    const ThumbMaker maker = [&](const ThumbJob& job, const fs::path& thumbs, bool has_ffmpeg) {
        {
            std::lock_guard hold(made_mutex);
            made.push_back(job.rel_path);
        }
        return make_thumb(job, thumbs, has_ffmpeg);
    };
    ASSERT_TRUE(thumb_pass_with(app, *state, lib_id, lib_dir, data_dir, maker).has_value());

    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, svgs);
    for (const std::string& rel : svgs) EXPECT_EQ(thumb_of(rel), THUMB_SVG) << rel;
    EXPECT_EQ(thumb_of("m/001.txt"), THUMB_NONE);

    std::vector<Event> events = sink.events();
    ASSERT_EQ(events.size(), 16u);
    EXPECT_EQ(events[0], thumbs_event(0, 250));
    // Within a chunk the workers' events may come in any order; each chunk ends with its own event.
    const auto by_done = [](const Event& a, const Event& b) { return a.done < b.done; };
    std::sort(events.begin() + 1, events.begin() + 6, by_done);
    std::sort(events.begin() + 7, events.begin() + 12, by_done);
    std::sort(events.begin() + 13, events.begin() + 15, by_done);
    const std::vector<std::uint64_t> expected_done = {0,   20,  40,  60,  80,  100, 100, 120,
                                                      140, 160, 180, 200, 200, 220, 240, 250};
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i], thumbs_event(expected_done[i], 250)) << i;
    EXPECT_EQ(log_lines(), (std::vector<std::string>{info("需生成缩略图 250 张"), info("缩略图生成结束，共处理 250 张")}));
}

// A library forgotten while its thumbnails are made: the pass stops with the forgotten library's text
// and leaves no thumbnail folder behind, whichever jobs were still running when it noticed.
TEST_F(ThumbPass, ALibraryForgottenMidPassLeavesNoThumbnailFolder) {
    for (int i = 0; i < 1600; ++i) add_file(fmt::format("art/{:04}.svg", i), SVG, CAT_DESIGN);
    std::atomic<int> jobs{0};
    const ThumbMaker maker = [&](const ThumbJob& job, const fs::path& thumbs, bool has_ffmpeg) {
        if (++jobs == 700) {
            EXPECT_TRUE(forget_library(*state, lib_id).has_value());
        }
        return make_thumb(job, thumbs, has_ffmpeg);
    };
    const Result<void> outcome = thumb_pass_with(app, *state, lib_id, lib_dir, data_dir, maker);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), NO_SUCH_LIBRARY_TEXT);
    EXPECT_FALSE(fs::exists(thumbs()));
}

TEST_F(ThumbPass, FailuresAndACrashLeaveTheirFilesAndTheChunkGoesOn) {
    add_file("a-crash.svg", SVG, CAT_DESIGN);
    add_row("b-gone.svg", CAT_DESIGN);                       // vanished between the walk and its job
    fs::create_directories(lib_dir / "c-folder.svg");        // an SVG that is a folder
    add_row("c-folder.svg", CAT_DESIGN);
    add_row("d-gone.mp4", CAT_VIDEO);
    add_file("e-song.mp3", "ID3", CAT_AUDIO);                // audio: no work, no line
    add_file("f-fine.svg", SVG, CAT_DESIGN);
    const ThumbMaker maker = [](const ThumbJob& job, const fs::path& thumbs, bool has_ffmpeg) {
        if (job.rel_path == "a-crash.svg") throw std::runtime_error("decoder crashed");
        return make_thumb(job, thumbs, has_ffmpeg);
    };
    ASSERT_TRUE(thumb_pass_with(app, *state, lib_id, lib_dir, data_dir, maker).has_value());

    for (const char* rel : {"a-crash.svg", "b-gone.svg", "c-folder.svg", "d-gone.mp4", "e-song.mp3"})
        EXPECT_EQ(thumb_of(rel), THUMB_NONE) << rel;
    EXPECT_EQ(thumb_of("f-fine.svg"), THUMB_SVG);
    std::vector<std::string> lines = log_lines();
    std::sort(lines.begin() + 1, lines.end() - 1);  // workers log in any order
    EXPECT_EQ(lines, (std::vector<std::string>{
                         info("需生成缩略图 6 张"),
                         error("缩略图 panic（已跳过）a-crash.svg"),
                         error("缩略图失败 b-gone.svg : No such file or directory (os error 2)"),
                         error("缩略图失败 c-folder.svg : Is a directory (os error 21)"),
                         error("缩略图失败 d-gone.mp4 : ffmpeg 未能取到帧"),
                         info("缩略图生成结束，共处理 6 张"),
                     }));
    EXPECT_EQ(sink.events().back(), thumbs_event(6, 6));
}

TEST_F(ThumbPass, VideoFrameAtOneSecondAndHeicFirstFrame) {
    fs::create_directories(lib_dir / "clips");
    make_media({"-f", "lavfi", "-i", "testsrc=size=640x360:rate=25", "-t", "2", "-pix_fmt", "yuv420p",
                (lib_dir / "clips/walk.mp4").string()});
    // ffmpeg decodes no HEIF here; a short clip under the name shows that no seek is made for it.
    make_media({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "0.4", "-pix_fmt", "yuv420p", "-f", "mp4",
                (lib_dir / "clips/still.heic").string()});
    make_media({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "0.4", "-pix_fmt", "yuv420p",
                (lib_dir / "clips/short.mp4").string()});
    add_row("clips/walk.mp4", CAT_VIDEO);
    add_row("clips/still.heic", CAT_PHOTO);
    add_row("clips/short.mp4", CAT_VIDEO);
    ASSERT_TRUE(run().has_value());

    EXPECT_EQ(thumb_of("clips/walk.mp4"), THUMB_JPG);
    EXPECT_EQ(thumb_of("clips/still.heic"), THUMB_JPG);
    EXPECT_EQ(thumb_of("clips/short.mp4"), THUMB_NONE);  // one second lies past its end
    Result<nlohmann::json> probe = ffprobe_json(thumb_of_file("clips/walk.mp4", "jpg"));
    ASSERT_TRUE(probe.has_value()) << probe.error();
    EXPECT_EQ((*probe)["streams"][0]["codec_name"], "mjpeg");
    EXPECT_EQ((*probe)["streams"][0]["width"], 512);
    EXPECT_EQ((*probe)["streams"][0]["height"], 288);
    const std::vector<std::string> lines = log_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), error("缩略图失败 clips/short.mp4 : ffmpeg 未能取到帧")), lines.end());
}

// A phone's turned photo comes out upright at the width ffmpeg's frame gives; a cut one is logged with
// the decoder's format error.
TEST_F(ThumbPass, HeifPhotosUprightAndCutOnesLogged) {
    ASSERT_TRUE(heic::write_heic(lib_dir / "DCIM/IMG_0001.heic", heic::quadrants(1000, 750), {.orientation = 8}));
    ASSERT_TRUE(heic::write_heic(lib_dir / "DCIM/IMG_0002.heic", heic::quadrants(600, 400)));
    const std::string whole = read_file(lib_dir / "DCIM/IMG_0002.heic");
    write_file(lib_dir / "DCIM/IMG_0002.heic", whole.substr(0, whole.size() - 1));
    add_row("DCIM/IMG_0001.heic", CAT_PHOTO);
    add_row("DCIM/IMG_0002.heic", CAT_PHOTO);
    ASSERT_TRUE(run().has_value());

    EXPECT_EQ(thumb_of("DCIM/IMG_0001.heic"), THUMB_JPG);
    Result<Image> thumb = open_image(thumb_of_file("DCIM/IMG_0001.heic", "jpg"));
    ASSERT_TRUE(thumb) << thumb.error();
    EXPECT_EQ(FitSize(thumb->width, thumb->height), FitSize(512, 682));  // ffmpeg's width, not a square's fit
    EXPECT_EQ(heic::corners(*thumb), "GWRB");  // turned 270 degrees clockwise
    EXPECT_EQ(thumb_of("DCIM/IMG_0002.heic"), THUMB_NONE);
    const std::string failed = "ERROR 缩略图失败 DCIM/IMG_0002.heic : Format error decoding HEIF: ";
    const std::vector<std::string> lines = log_lines();
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(failed); }))
        << testing::PrintToString(lines);
}

TEST_F(ThumbPass, ThumbsFolderThatCannotBeMadeEndsThePass) {
    add_file("a.svg", SVG, CAT_DESIGN);
    write_file(data_dir / "thumbs", "a file where the folder belongs");
    Result<void> ran = run();
    ASSERT_FALSE(ran.has_value());
    EXPECT_NE(ran.error().find("(os error "), std::string::npos) << ran.error();
    EXPECT_EQ(thumb_of("a.svg"), THUMB_NONE);
}

TEST_F(ThumbPass, BrokenLockEndsThePass) {
    add_file("a.svg", SVG, CAT_DESIGN);
    try {
        auto held = state->db.lock();
        throw std::runtime_error("a holder fails");
    } catch (const std::runtime_error&) {
    }
    Result<void> ran = run();
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error(), BROKEN_LOCK_TEXT);
    EXPECT_TRUE(fs::is_directory(thumbs()));
}

// An ffmpeg that writes part of its output and fails: the partial file must not stay as the thumbnail.
TEST(ThumbPassWithFailingFfmpeg, LeavesNoPartialThumbnail) {
    TempDir bin;
    write_file(bin / "ffmpeg", "#!/bin/sh\nfor a; do last=$a; done\necho partial > \"$last\"\nexit 1\n");
    ::chmod((bin / "ffmpeg").c_str(), 0755);
    run_self("DISABLED_ThumbPassWithFailingFfmpegChild.*", bin.path().string());
}

TEST(DISABLED_ThumbPassWithFailingFfmpegChild, LeavesNoPartialThumbnail) {
    LibraryFixture lib;
    lib.add_file("a.mp4", "not read", CAT_VIDEO);
    ASSERT_TRUE(thumb_pass(lib.app, *lib.state, lib.lib_id, lib.lib_dir, lib.data_dir).has_value());
    EXPECT_EQ(lib.thumb_of("a.mp4"), THUMB_NONE);
    EXPECT_FALSE(fs::exists(thumb_path(thumbs_dir(lib.data_dir, lib.lib_id), lib.hash_for("a.mp4"), "jpg")));
    ASSERT_TRUE(thumb_pass(lib.app, *lib.state, lib.lib_id, lib.lib_dir, lib.data_dir).has_value());
    EXPECT_EQ(lib.thumb_of("a.mp4"), THUMB_NONE);  // not taken over by a later pass either
}

// Without ffmpeg: video files and other files named .heic are counted and get nothing, silently; HEIF
// photos need no ffmpeg, and other files go on.
TEST(ThumbPassWithoutFfmpeg, RunsInAProcessWithoutIt) {
    TempDir bin;
    run_self("DISABLED_ThumbPassWithoutFfmpegChild.*", bin.path().string());
}

TEST(DISABLED_ThumbPassWithoutFfmpegChild, VideoAndOtherHeicGetNothingHeifPhotosDo) {
    ASSERT_FALSE(ffmpeg_path().has_value());
    LibraryFixture lib;
    lib.add_file("a.mp4", "not read", CAT_VIDEO);
    lib.add_file("b.heic", "not read", CAT_PHOTO);
    lib.add_file("c.svg", SVG, CAT_DESIGN);
    ASSERT_TRUE(heic::write_heic(lib.lib_dir / "d.heic", heic::quadrants(64, 48)));
    lib.add_row("d.heic", CAT_PHOTO);
    ASSERT_TRUE(thumb_pass(lib.app, *lib.state, lib.lib_id, lib.lib_dir, lib.data_dir).has_value());
    EXPECT_EQ(lib.thumb_of("a.mp4"), THUMB_NONE);
    EXPECT_EQ(lib.thumb_of("b.heic"), THUMB_NONE);
    EXPECT_EQ(lib.thumb_of("c.svg"), THUMB_SVG);
    EXPECT_EQ(lib.thumb_of("d.heic"), THUMB_JPG);
    EXPECT_EQ(lib.log_lines(), (std::vector<std::string>{info("需生成缩略图 4 张"),
                                                         info("系统没有 ffmpeg，视频 / HEIC / RAW 将不出缩略图"),
                                                         info("缩略图生成结束，共处理 4 张")}));
}

TEST(MakeThumb, RowsOfTheTable) {
    TempDir tmp;
    const fs::path thumbs = tmp / "thumbs";
    make_media({"-f", "lavfi", "-i", "testsrc=size=1000x750", "-frames:v", "1", (tmp / "photo.jpg").string()});
    const std::string photo = read_file(tmp / "photo.jpg");
    write_file(tmp / "truncated.jpg", photo.substr(0, photo.size() / 3));
    write_file(tmp / "jpeg-named.png", photo);
    write_file(tmp / "garbage.dng", std::string(4096, 'x'));
    write_file(tmp / "notes.txt", "text");
    write_file(tmp / "song.mp3", "ID3");
    ASSERT_TRUE(heic::write_heic(tmp / "photo.heic", heic::quadrants(1000, 750)));
    ASSERT_TRUE(heic::write_heic(tmp / "turned.heif", heic::quadrants(1000, 750), {.orientation = 6}));
    ASSERT_TRUE(heic::write_heic(tmp / "small.heic", heic::quadrants(37, 23)));
    const std::string heic = read_file(tmp / "photo.heic");
    write_file(tmp / "cut.heic", heic.substr(0, heic.size() / 2));
    // A PNG claiming 100000 x 100000 RGBA pixels (valid checksums, an empty IDAT, IEND).
    write_file(tmp / "huge.png", std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x01\x86\xa0\x00\x01\x86\xa0"
                                             "\x08\x06\x00\x00\x00\xa8\x52\x0b\xc8"
                                             "\x00\x00\x00\x00IDAT\x35\xaf\x06\x1e\x00\x00\x00\x00IEND\xae\x42\x60\x82",
                                             57));
    const std::string memory_limit = memory_limit_text();
    struct Case {
        const char* name;
        const char* ext;
        std::optional<int> state;  // none: no result
        const char* error;         // nullptr: success; "": any error text
        int width = 0, height = 0;
    };
    const Case cases[] = {
        {"photo.jpg", "jpg", THUMB_JPG, nullptr, 512, 384},
        {"jpeg-named.png", "png", THUMB_JPG, nullptr, 512, 384},
        {"truncated.jpg", "jpg", std::nullopt, ""},
        {"huge.png", "png", std::nullopt, memory_limit.c_str()},
        {"garbage.dng", "dng", std::nullopt, "没有找到内嵌预览图"},
        {"photo.heic", "heic", THUMB_JPG, nullptr, 512, 384},
        {"turned.heif", "heif", THUMB_JPG, nullptr, 512, 682},  // stored sideways, turned by the file's box
        {"small.heic", "heic", THUMB_JPG, nullptr, 37, 24},     // ffmpeg's frame gives an odd height a row more
        {"cut.heic", "heic", std::nullopt, ""},
        {"notes.txt", "txt", std::nullopt, nullptr},
        {"song.mp3", "mp3", std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        const ThumbJob job{c.name, tmp / c.name, short_hash(c.name), c.ext};
        Result<std::optional<ThumbUpdate>> made = make_thumb(job, thumbs, true);
        if (c.error) {
            ASSERT_FALSE(made.has_value()) << c.name;
            if (*c.error) {
                EXPECT_EQ(made.error(), c.error);
            }
            EXPECT_FALSE(made.error().empty());
            continue;
        }
        ASSERT_TRUE(made.has_value()) << c.name << ": " << made.error();
        if (!c.state) {
            EXPECT_FALSE(made->has_value()) << c.name;
            continue;
        }
        EXPECT_EQ(**made, (ThumbUpdate{c.name, *c.state}));
        Result<nlohmann::json> probe = ffprobe_json(thumb_path(thumbs, job.hash, "jpg"));
        ASSERT_TRUE(probe.has_value()) << probe.error();
        EXPECT_EQ((*probe)["streams"][0]["width"], c.width) << c.name;
        EXPECT_EQ((*probe)["streams"][0]["height"], c.height) << c.name;
    }
}

// A process killed while it writes a thumbnail, a SVG copy or a cover: the reuse step of a later scan
// takes over any file of the thumbnail's name, so nothing may stand there until it is whole. The
// re-run dies mid-write in one of two real ways: past a small file-size limit the kernel stops our own
// encoder or copy with SIGXFSZ; an ffmpeg that has written part of its output kills the re-run outright.
// Each leaves its temporary file, which the next pass over the library removes.
namespace {

constexpr std::size_t KILL_FILE_LIMIT = 4096;
const char* const KILL_CASE_VAR = "TARNWICK_KILL_CASE";
const char* const KILL_LIB_VAR = "TARNWICK_KILL_LIB";
const char* const KILL_THUMBS_VAR = "TARNWICK_KILL_THUMBS";

struct KillCase {
    const char* rel_path;
    const char* thumb_ext;
    int signal;
    int cat;
};
const KillCase KILL_CASES[] = {
    {"photo.jpg", "jpg", SIGXFSZ, CAT_PHOTO},  // our JPEG encoder
    {"art.svg", "svg", SIGXFSZ, CAT_DESIGN},   // the SVG copy
    {"clip.mp4", "jpg", SIGKILL, CAT_VIDEO},   // ffmpeg's video frame
    {"song.mp3", "jpg", SIGKILL, CAT_AUDIO},   // ffmpeg's cover art
};

// The files below the thumbnail folder that are no thumbnail: "<16 hex digits>.jpg" or ".svg".
std::vector<std::string> not_thumbnails(const fs::path& thumbs) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(thumbs)) {
        const std::string name = entry.path().filename().string();
        const bool thumbnail = name.size() == 20 && (name.ends_with(".jpg") || name.ends_with(".svg")) &&
                               name.find_first_not_of("0123456789abcdef") == 16;
        if (entry.is_regular_file() && !thumbnail) names.push_back(name);
    }
    return names;
}

}  // namespace

TEST(ThumbKilledMidWrite, NothingStandsUnderTheFinalNameAndTheNextPassClearsWhatWasLeft) {
    LibraryFixture lib;
    const fs::path thumbs = thumbs_dir(lib.data_dir, lib.lib_id);
    make_media({"-f", "lavfi", "-i", "testsrc=size=1000x750", "-frames:v", "1", (lib.lib_dir / "photo.jpg").string()});
    const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg'><!--" + std::string(64 * 1024, 'x') + "--></svg>";
    write_file(lib.lib_dir / "art.svg", svg);
    write_file(lib.lib_dir / "clip.mp4", "read only by the fake ffmpeg");
    write_file(lib.lib_dir / "song.mp3", "read only by the fake ffmpeg");
    // An ffmpeg that writes a part of its output file, then kills the process that started it.
    write_file(lib.tmp / "bin/ffmpeg", "#!/bin/sh\nfor a; do last=$a; done\n/usr/bin/head -c 1000 /dev/zero > \"$last\"\n"
                                       "kill -KILL $PPID\n/bin/sleep 2\nexit 1\n");
    ::chmod((lib.tmp / "bin/ffmpeg").c_str(), 0755);
    for (const KillCase& c : KILL_CASES) {
        ScopedEnv env({{KILL_CASE_VAR, c.rel_path}, {KILL_LIB_VAR, lib.lib_dir.string()}, {KILL_THUMBS_VAR, thumbs.string()}});
        Result<ChildResult> ran = run_self_ending("DISABLED_ThumbKilledMidWriteChild.*", (lib.tmp / "bin").string());
        ASSERT_TRUE(ran.has_value()) << ran.error();
        ASSERT_EQ(ran->end, ChildEnd::Signaled) << c.rel_path << ran->output;
        EXPECT_EQ(ran->code, c.signal) << c.rel_path;
        const fs::path final_name = thumb_path(thumbs, short_hash(c.rel_path), c.thumb_ext);
        EXPECT_TRUE(fs::is_directory(final_name.parent_path())) << c.rel_path;
        EXPECT_FALSE(fs::exists(final_name)) << c.rel_path << " left " << fs::file_size(final_name) << " bytes";
        lib.add_row(c.rel_path, c.cat);
    }
    EXPECT_EQ(not_thumbnails(thumbs).size(), std::size(KILL_CASES)) << "each kill leaves its temporary file";

    // Beside the pass, a writer of this process makes a file; its temporary file is held and stays.
    const fs::path beside = thumb_path(thumbs, short_hash("beside.jpg"), "jpg");
    std::promise<void> writing, finish;
    std::thread writer([&] {
        EXPECT_TRUE(make_through_temporary(beside, temporary_name(beside, "jpg"), [&](const fs::path& to) {
            write_file(to, "whole");
            writing.set_value();
            finish.get_future().wait();
            return Result<void>{};
        }));
    });
    writing.get_future().wait();
    EXPECT_TRUE(thumb_pass(lib.app, *lib.state, lib.lib_id, lib.lib_dir, lib.data_dir).has_value());
    EXPECT_EQ(not_thumbnails(thumbs).size(), 1u) << "only the one at work";
    finish.set_value();
    writer.join();
    EXPECT_EQ(not_thumbnails(thumbs), std::vector<std::string>{});
    EXPECT_EQ(read_file(beside), "whole");

    // None was taken for a thumbnail: the photo and the drawing were made afresh, whole.
    EXPECT_EQ(lib.thumb_of("photo.jpg"), THUMB_JPG);
    EXPECT_TRUE(open_image(thumb_path(thumbs, short_hash("photo.jpg"), "jpg")).has_value());
    EXPECT_EQ(lib.thumb_of("art.svg"), THUMB_SVG);
    EXPECT_EQ(read_file(thumb_path(thumbs, short_hash("art.svg"), "svg")), svg);
    EXPECT_EQ(lib.thumb_of("clip.mp4"), THUMB_NONE);  // the real ffmpeg reads no video in it
}

TEST(DISABLED_ThumbKilledMidWriteChild, WritesUntilKilled) {
    const std::string rel_path = std::getenv(KILL_CASE_VAR);
    const fs::path src = fs::path(std::getenv(KILL_LIB_VAR)) / rel_path;
    const fs::path thumbs = std::getenv(KILL_THUMBS_VAR);
    const rlimit no_core{0, 0}, small{KILL_FILE_LIMIT, KILL_FILE_LIMIT};
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    if (rel_path == "song.mp3") {
        extract_cover(src, short_hash(rel_path), thumbs);
    } else {
        const std::string ext = src.extension().string().substr(1);
        Result<std::optional<ThumbUpdate>> made = make_thumb({rel_path, src, short_hash(rel_path), ext}, thumbs, true);
        ADD_FAILURE() << rel_path << " was written whole: " << (made ? "made" : made.error());
    }
    ADD_FAILURE() << rel_path << ": the process was not killed";
}
