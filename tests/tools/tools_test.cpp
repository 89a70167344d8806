// The tool search, the child-process runner and the three shared ffmpeg/ffprobe invocations, run against
// the real ffmpeg and, in a re-run of this executable, against a PATH without it or with scripted fakes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <regex>
#include <sstream>
#include <thread>

#include "lib/log.h"
#include "media/media.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "tools/text.h"
#include "tools/tools.h"

namespace fs = std::filesystem;

namespace {

void write_script(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
}

nlohmann::json probe_first_stream(const fs::path& file) {
    Result<nlohmann::json> probe = ffprobe_json(file);
    EXPECT_TRUE(probe.has_value()) << probe.error();
    return probe ? (*probe)["streams"][0] : nlohmann::json();
}

}  // namespace

TEST(FindTool, SearchOrder) {
    TempDir tmp;
    const fs::path exe = tmp / "exe", first = tmp / "first", second = tmp / "second", fixed = tmp / "fixed",
                   dir_named = tmp / "dirnamed";
    write_file(exe / "ffmpeg", "");
    write_file(second / "ffmpeg", "");
    write_file(fixed / "ffmpeg", "");
    write_file(tmp / "target", "");
    fs::create_directories(first);
    fs::create_directories(dir_named / "ffmpeg");
    fs::create_directories(tmp / "links");
    fs::create_symlink(tmp / "target", tmp / "links" / "ffmpeg");
    const std::string fixed_text = fixed.string();
    const std::string_view dirs[] = {fixed_text};

    struct Case {
        const char* what;
        std::optional<fs::path> exe_dir;
        std::optional<std::string> path_env;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {"the executable's folder wins over PATH", exe, second.string(), exe / "ffmpeg"},
        {"PATH entries in order", std::nullopt, first.string() + ":" + second.string(), second / "ffmpeg"},
        {"PATH unset: fixed folders", std::nullopt, std::nullopt, fixed / "ffmpeg"},
        {"a folder of that name is passed over", dir_named, dir_named.string(), fixed / "ffmpeg"},
        {"a symbolic link to a file counts", std::nullopt, (tmp / "links").string(), tmp / "links" / "ffmpeg"},
    };
    for (const Case& c : cases) EXPECT_EQ(find_tool_in("ffmpeg", c.exe_dir, c.path_env, dirs), c.expected) << c.what;
    EXPECT_EQ(find_tool_in("ffmpeg", std::nullopt, std::nullopt, {}), std::nullopt);
}

TEST(RunChild, TellsEndingsApart) {
    struct Case {
        std::string script;
        ChildEnd end;
        int code;
    };
    const Case cases[] = {
        {"exit 0", ChildEnd::Exited, 0},
        {"exit 3", ChildEnd::Exited, 3},
        {"kill -9 $$", ChildEnd::Signaled, SIGKILL},
    };
    for (const Case& c : cases) {
        ChildOptions options = capturing("/bin/sh");
        options.args = {"-c", c.script};
        Result<ChildResult> ran = run_child(options);
        ASSERT_TRUE(ran.has_value()) << ran.error();
        EXPECT_EQ(ran->end, c.end) << c.script;
        EXPECT_EQ(ran->code, c.code) << c.script;
    }
}

TEST(RunChild, CouldNotStart) {
    TempDir tmp;
    write_file(tmp / "not-executable", "#!/bin/sh\n");
    ::chmod((tmp / "not-executable").c_str(), 0644);
    struct Case {
        fs::path program;
        const char* expected;
    };
    const Case cases[] = {
        {tmp / "missing", "No such file or directory (os error 2)"},
        {tmp / "not-executable", "Permission denied (os error 13)"},
    };
    for (const Case& c : cases) {
        ChildOptions options;
        options.program = c.program;
        Result<ChildResult> ran = run_child(options);
        ASSERT_FALSE(ran.has_value());
        EXPECT_EQ(ran.error(), c.expected);
    }
}

TEST(RunChild, DrainsBothPipesTogetherAndPassesArgumentsUnchanged) {
    // Four MiB on each stream, interleaved: a runner that read one pipe to its end first would stall.
    ChildOptions options = capturing("/bin/sh");
    options.args = {"-c", "for i in 1 2 3 4; do head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; done; "
                          "printf '%s|' \"$@\"",
                    "sh", "a b", "$HOME", "'q'", "-x"};
    Result<ChildResult> ran = run_child(options);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_TRUE(ran->succeeded());
    EXPECT_EQ(ran->error_output.size(), 4u << 20);
    EXPECT_EQ(ran->output.substr(4u << 20), "a b|$HOME|'q'|-x|");
}

TEST(RunChild, KillsTheGroupAtItsTimeLimit) {
    for (ChildStream out : {ChildStream::Capture, ChildStream::Null}) {
        ChildOptions options;
        options.program = "/bin/sh";
        options.args = {"-c", "sleep 30 & sleep 30; echo late"};
        options.output = out;
        options.time_limit = std::chrono::milliseconds(200);
        Result<ChildResult> ran = run_child(options);
        ASSERT_TRUE(ran.has_value()) << ran.error();
        EXPECT_EQ(ran->end, ChildEnd::KilledAtLimit);
        EXPECT_FALSE(ran->succeeded());
        EXPECT_EQ(ran->output, "");
    }
}

TEST(Tools, FoundOnPath) {
    ASSERT_TRUE(ffmpeg_path().has_value());
    ASSERT_TRUE(ffprobe_path().has_value());
    EXPECT_EQ(ffmpeg_path()->filename(), "ffmpeg");
    EXPECT_EQ(&ffmpeg_path(), &ffmpeg_path());
}

TEST(FfmpegFrame, WidthCapEvenHeightAndSeek) {
    TempDir tmp;
    const fs::path clip = tmp / "clip.mp4", short_clip = tmp / "short.mp4";
    make_media({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "2", "-pix_fmt", "yuv420p", clip.string()});
    make_media({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "0.4", "-pix_fmt", "yuv420p",
                short_clip.string()});
    struct Case {
        fs::path src;
        std::uint32_t max_width;
        FrameSeek seek;
        int width, height;  // 0: no frame
    };
    const Case cases[] = {
        {clip, 512, FrameSeek::OneSecond, 320, 240},   // narrower than the cap keeps its width
        {clip, 100, FrameSeek::OneSecond, 100, 76},    // 75 rounded to even
        {short_clip, 512, FrameSeek::None, 320, 240},
        {short_clip, 512, FrameSeek::OneSecond, 0, 0}, // the seek lies past the end: ffmpeg writes nothing
        {tmp / "missing.mp4", 512, FrameSeek::None, 0, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path dst = tmp / "out" / std::to_string(n++) / "frame.jpg";
        Result<void> made = ffmpeg_frame(c.src, dst, c.max_width, c.seek);
        EXPECT_TRUE(fs::is_directory(dst.parent_path()));
        if (!c.width) {
            ASSERT_FALSE(made.has_value()) << c.src;
            EXPECT_EQ(made.error(), FRAME_FAILED_TEXT);
            continue;
        }
        ASSERT_TRUE(made.has_value()) << made.error();
        nlohmann::json stream = probe_first_stream(dst);
        EXPECT_EQ(stream["width"], c.width);
        EXPECT_EQ(stream["height"], c.height);
    }
}

TEST(FfprobeJson, FactsAndTrimmedError) {
    TempDir tmp;
    const fs::path wav = tmp / "tone.wav";
    make_media({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050", "-t", "1", wav.string()});
    Result<nlohmann::json> probe = ffprobe_json(wav);
    ASSERT_TRUE(probe.has_value()) << probe.error();
    EXPECT_EQ((*probe)["streams"][0]["codec_type"], "audio");
    EXPECT_EQ((*probe)["streams"][0]["sample_rate"], "22050");

    write_file(tmp / "text.bin", "not media at all\n");
    probe = ffprobe_json(tmp / "text.bin");
    ASSERT_FALSE(probe.has_value());
    EXPECT_EQ(probe.error(), (tmp / "text.bin").string() + ": Invalid data found when processing input");
}

TEST(FfmpegTranscode, ConvertsOrAnswersFirstErrorLine) {
    TempDir tmp;
    const fs::path wav = tmp / "tone.wav";
    make_media({"-f", "lavfi", "-i", "sine=frequency=440", "-t", "1", wav.string()});
    const std::string args[] = {"-vn", "-c:a", "aac"};
    EXPECT_TRUE(ffmpeg_transcode(wav, tmp / "tone.m4a", args).has_value());
    EXPECT_EQ(probe_first_stream(tmp / "tone.m4a")["codec_name"], "aac");

    write_file(tmp / "bad.wav", "RIFF....garbage");
    Result<void> bad = ffmpeg_transcode(tmp / "bad.wav", tmp / "bad.mp4", args);
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().find("bad.wav"), std::string::npos) << bad.error();
    EXPECT_EQ(bad.error().find('\n'), std::string::npos);
}

// Re-runs of this executable (the DISABLED_ suites, run only there) see a PATH of one temporary folder, empty or holding scripted fakes.
TEST(ToolsMissing, EveryInvocationAnswersItsText) {
    TempDir tmp;
    fs::create_directories(tmp / "bin");
    run_self("DISABLED_ToolsMissingChild.*", (tmp / "bin").string());
}

TEST(DISABLED_ToolsMissingChild, EveryInvocationAnswersItsText) {
    TempDir tmp;
    ASSERT_FALSE(ffmpeg_path().has_value());
    ASSERT_FALSE(ffprobe_path().has_value());
    Result<void> frame = ffmpeg_frame(tmp / "a.mp4", tmp / "sub" / "a.jpg", 512, FrameSeek::None);
    EXPECT_EQ(frame.error(), NO_FFMPEG_TEXT);
    EXPECT_TRUE(fs::is_directory(tmp / "sub"));  // the folder comes before the check
    EXPECT_EQ(ffprobe_json(tmp / "a.mp4").error(), NO_FFPROBE_TEXT);
    EXPECT_EQ(ffmpeg_transcode(tmp / "a.mp4", tmp / "a.out.mp4", {}).error(), NO_FFMPEG_TO_CONVERT_TEXT);
}

TEST(FakeTools, ResultsOfMisbehavingTools) {
    TempDir tmp;
    // ffmpeg: succeeds without writing, or for a cover writes part of it and fails; ffprobe: prints no JSON.
    write_script(tmp / "bin" / "ffmpeg", "for a; do last=$a; done\n"
                                         "case \"$last\" in *covers*) echo partial > \"$last\"; exit 1;; esac\n"
                                         "echo 'first line\r' >&2; echo 'second line' >&2; exit 0");
    write_script(tmp / "bin" / "ffprobe", "echo 'not json'");
    run_self("DISABLED_FakeToolsChild.*", (tmp / "bin").string());
}

TEST(DISABLED_FakeToolsChild, ResultsOfMisbehavingTools) {
    TempDir tmp;
    EXPECT_EQ(ffmpeg_frame(tmp / "a.mp4", tmp / "a.jpg", 512, FrameSeek::OneSecond).error(), FRAME_FAILED_TEXT);
    EXPECT_EQ(ffmpeg_transcode(tmp / "a.mp4", tmp / "b.mp4", {}).error(), "first line");
    Result<nlohmann::json> probe = ffprobe_json(tmp / "a.mp4");
    ASSERT_FALSE(probe.has_value());
    EXPECT_NE(probe.error().find("parse error"), std::string::npos) << probe.error();
    EXPECT_EQ(extract_cover(tmp / "a.mp3", "ab00000000000000", tmp / "covers"), std::nullopt);
    EXPECT_FALSE(fs::exists(tmp / "covers" / "ab" / "ab00000000000000.jpg"));
}

// A process that ends while its threads still log and ask for the tools (a scan is detached and runs on
// while the process winds down): the log path and the tool locations stay as they were to the end, so
// that no line goes to another file (none is made in the working folder) and no line is torn.
TEST(ProcessExit, ThreadsThatStillRunKeepTheLogAndTheToolPaths) {
    TempDir tmp;
    fs::create_directories(tmp / "cwd");
    fs::create_directories(tmp / "logs");
    ScopedEnv env({{"TARNWICK_EXIT_DIR", tmp.path().string()}});
    Result<ChildResult> ran = run_self_ending("DISABLED_ProcessExitChild.*", std::getenv("PATH"));
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_TRUE(ran->succeeded()) << ran->output << ran->error_output;
    std::vector<std::string> strays;
    for (const auto& entry : fs::directory_iterator(tmp / "cwd")) strays.push_back(entry.path().filename().string());
    EXPECT_EQ(strays, std::vector<std::string>{});
    const std::string log = read_file(tmp / "logs/app.log");
    const std::regex line("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ INFO  有 ffmpeg [0-7]");
    std::size_t start = 0, lines = 0;
    for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1, ++lines)
        ASSERT_TRUE(std::regex_match(log.substr(start, end - start), line)) << log.substr(start, end - start);
    EXPECT_EQ(start, log.size()) << "a torn last line";
    EXPECT_GT(lines, 0u);
}

TEST(DISABLED_ProcessExitChild, ExitsWhileThreadsLog) {
    const fs::path dir = std::getenv("TARNWICK_EXIT_DIR");
    ASSERT_EQ(::chdir((dir / "cwd").c_str()), 0);
    set_log_path(dir / "logs/app.log");
    std::atomic<int> started{0};
    for (int t = 0; t < 8; ++t) {
        std::thread([t, &started] {
            started.fetch_add(1);
            for (;;) log_write(LOG_INFO, (ffmpeg_path() ? "有 ffmpeg " : "没有 ffmpeg ") + std::to_string(t));
        }).detach();
    }
    while (started.load() < 8) std::this_thread::yield();
    // The end comes while the threads write: once a line is in, however slowly the first one came
    // (the tool search on a loaded machine), and then a moment more.
    std::error_code ec;
    for (int waited = 0; waited < 10000 && (fs::file_size(dir / "logs/app.log", ec) == 0 || ec); ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::exit(EXIT_SUCCESS);
}

// The children of a process end with it, however it ends, and so do the helpers they started: a re-run
// of this executable starts one through run_child on another thread, waits until the process tree below
// it holds the named process, notes every pid of that tree, and then ends while the runner still waits.
namespace {

const char* const END_CASE_VAR = "TARNWICK_END_CASE";
const char* const END_DIR_VAR = "TARNWICK_END_DIR";

// A file of /proc/<pid>; empty when the process ended meanwhile (reading a file of a process that is
// going fails rather than ends), as any process on the machine may.
std::string read_proc_file(pid_t pid, const char* name) {
    try {
        return read_file(fs::path("/proc") / std::to_string(pid) / name);
    } catch (const std::exception&) {
        return {};
    }
}

// The parent of `pid` and its state letter from /proc; none when it has gone.
std::optional<std::pair<pid_t, char>> process_stat(pid_t pid) {
    const std::string stat = read_proc_file(pid, "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) return std::nullopt;
    const char state = stat[close + 2];
    return std::pair{static_cast<pid_t>(std::atol(stat.c_str() + close + 4)), state};
}

// Runs or is stopped; an ended process, a zombie not yet reaped included, does not.
bool still_runs(pid_t pid) {
    const auto stat = process_stat(pid);
    return stat && stat->second != 'Z';
}

// Every process below `root`, with its name.
std::vector<std::pair<pid_t, std::string>> tree_below(pid_t root) {
    std::vector<pid_t> below{root};
    std::vector<std::pair<pid_t, pid_t>> parents;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (const auto stat = process_stat(std::stoi(name))) parents.emplace_back(std::stoi(name), stat->first);
    }
    for (std::size_t grown = 1; grown;) {
        grown = 0;
        for (const auto& [pid, parent] : parents) {
            if (std::find(below.begin(), below.end(), parent) != below.end() &&
                std::find(below.begin(), below.end(), pid) == below.end()) {
                below.push_back(pid);
                ++grown;
            }
        }
    }
    std::vector<std::pair<pid_t, std::string>> tree;
    for (pid_t pid : below)
        if (pid != root) tree.emplace_back(pid, trim_white(read_proc_file(pid, "comm")));
    return tree;
}

struct EndCase {
    const char* what;
    const char* waits_for;  // the process the tree must hold before the end
    bool killed;            // SIGKILL from outside; else the process exits from another thread
};
const EndCase END_CASES[] = {
    {"helper", "sleep", true},
    {"helper", "sleep", false},
    {"ffmpeg", "ffmpeg", true},
    {"soffice", "soffice.bin", true},
};

ChildOptions end_case_child(std::string_view what, const fs::path& dir) {
    ChildOptions options;
    if (what == "helper") {
        options.program = "/bin/sh";
        options.args = {"-c", "sleep 300 & wait"};
    } else if (what == "ffmpeg") {
        options.program = *ffmpeg_path();
        options.args = {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48", "-f", "null", "-"};
    } else {
        // A long document keeps the office binary that the soffice launcher starts busy.
        std::string rtf = "{\\rtf1\\ansi ";
        for (int i = 0; i < 20000; ++i) rtf += "line " + std::to_string(i) + " of a long document\\par ";
        write_file(dir / "long.rtf", rtf + "}");
        options.program = *soffice_path();
        options.args = {"-env:UserInstallation=file://" + (dir / "profile").string(), "--headless", "--norestore",
                        "--convert-to", "pdf", "--outdir", (dir / "out").string(), (dir / "long.rtf").string()};
    }
    return options;
}

}  // namespace

TEST(RunChild, ChildrenAndTheirHelpersEndWithTheProcess) {
    ASSERT_TRUE(soffice_path().has_value());
    for (const EndCase& c : END_CASES) {
        TempDir tmp;
        ScopedEnv env({{END_CASE_VAR, std::string(c.what) + (c.killed ? ":kill" : ":exit")},
                       {END_DIR_VAR, tmp.path().string()}, {"HOME", tmp.path().string()}});
        Result<ChildResult> ran = run_self_ending("DISABLED_RunChildEndsChild.*", std::getenv("PATH"));
        ASSERT_TRUE(ran.has_value()) << ran.error();
        std::vector<pid_t> tree;
        std::istringstream pids(read_file(tmp / "pids"));
        for (pid_t pid; pids >> pid;) tree.push_back(pid);
        ASSERT_FALSE(tree.empty()) << c.what << ran->output;
        // The end of the process is the signal; a generous wait only absorbs a loaded machine.
        for (int i = 0; i < 1000 && std::any_of(tree.begin(), tree.end(), still_runs); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (pid_t pid : tree) {
            EXPECT_FALSE(still_runs(pid)) << c.what << (c.killed ? " killed" : " exited") << ": pid " << pid << " runs on";
            if (still_runs(pid)) ::kill(pid, SIGKILL);
        }
    }
}

TEST(DISABLED_RunChildEndsChild, EndsWhileTheRunnerWaits) {
    const std::string end_case = std::getenv(END_CASE_VAR);
    const std::string what = end_case.substr(0, end_case.find(':'));
    const bool killed = end_case.ends_with(":kill");
    const fs::path dir = std::getenv(END_DIR_VAR);
    const char* waits_for = nullptr;
    for (const EndCase& c : END_CASES)
        if (what == c.what) waits_for = c.waits_for;
    const ChildOptions options = end_case_child(what, dir);
    std::thread([options] { (void)run_child(options); }).detach();
    std::vector<std::pair<pid_t, std::string>> tree;
    auto holds_it = [&] {
        tree = tree_below(::getpid());
        return std::any_of(tree.begin(), tree.end(), [&](const auto& p) { return p.second == waits_for; });
    };
    for (int i = 0; i < 6000 && !holds_it(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string pids;
    for (const auto& [pid, name] : tree) pids += std::to_string(pid) + "\n";
    write_file(dir / "pids", pids);
    if (killed) ::kill(::getpid(), SIGKILL);
    ::_exit(0);
}
