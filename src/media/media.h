// The external tools (ffmpeg, ffprobe, soffice) and the child-process runner they go through, and the
// media-information pass that reads durations, sizes, codecs, tags, waveform peaks and cover art.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/app.h"
#include "lib/result.h"
#include "platform/platform.h"  // os_error_text, the text of a child that cannot start

// ---------------------------------------------------------------------------------------------------
// Child processes

// Where a child's standard stream goes: the null device, the application's own stream, or (output and
// error only) a pipe whose whole content is collected.
enum class ChildStream { Null, Inherit, Capture };

struct ChildOptions {
    std::filesystem::path program;
    std::vector<std::string> args;  // argv[1..]; argv[0] is the program path
    ChildStream input = ChildStream::Null;
    ChildStream output = ChildStream::Null;
    ChildStream error = ChildStream::Null;
    // With a limit the child runs in its own process group, and the whole group gets SIGKILL once the
    // limit has passed, so that helpers the child started go as well.
    std::optional<std::chrono::milliseconds> time_limit;
};

// How a child that did start came to its end.
enum class ChildEnd { Exited, Signaled, KilledAtLimit };

struct ChildResult {
    ChildEnd end = ChildEnd::Exited;
    int code = 0;               // the exit status when Exited, else the signal number
    std::string output;         // standard output, when captured
    std::string error_output;   // standard error, when captured

    bool succeeded() const { return end == ChildEnd::Exited && code == 0; }
};

// Starts `program` with the argument vector (never through a shell), drains the captured pipes together
// so that a talkative child cannot stall, and waits for it. Fails with the operating system's text when
// the child cannot be started (also a file that is not executable) or cannot be waited for.
Result<ChildResult> run_child(const ChildOptions& options);

// Options for `program` with standard input from the null device and both output streams captured.
ChildOptions capturing(const std::filesystem::path& program);

// ---------------------------------------------------------------------------------------------------
// External tools

inline constexpr std::array<std::string_view, 3> TOOL_DIRS = {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"};
inline constexpr std::array<std::string_view, 5> OFFICE_DIRS = {
    "/Applications/LibreOffice.app/Contents/MacOS", "/usr/bin", "/usr/local/bin",
    "C:\\Program Files\\LibreOffice\\program", "C:\\Program Files (x86)\\LibreOffice\\program"};

inline constexpr const char* NO_FFMPEG_TEXT = "没有 ffmpeg";
inline constexpr const char* NO_FFPROBE_TEXT = "没有 ffprobe";
inline constexpr const char* FRAME_FAILED_TEXT = "ffmpeg 未能取到帧";
inline constexpr const char* TRANSCODE_FAILED_TEXT = "ffmpeg 转换失败";
inline constexpr const char* NO_FFMPEG_TO_CONVERT_TEXT = "本机没有 ffmpeg，装上后才能转换这种格式";

// The first regular file (symbolic links followed; a folder of that name is passed over) named `name`
// in: the running executable's folder, each entry of PATH, then `dirs`.
std::optional<std::filesystem::path> find_tool(std::string_view name, std::span<const std::string_view> dirs);

// The same search with its first two sources handed in: `exe_dir` (none: left out) and the PATH text
// (none: PATH unset).
std::optional<std::filesystem::path> find_tool_in(std::string_view name, const std::optional<std::filesystem::path>& exe_dir,
                                                  const std::optional<std::string>& path_env,
                                                  std::span<const std::string_view> dirs);

// Found once per process, on first use; a tool installed later is seen after a restart.
const std::optional<std::filesystem::path>& ffmpeg_path();
const std::optional<std::filesystem::path>& ffprobe_path();
const std::optional<std::filesystem::path>& soffice_path();

// A path as a tool's argument. A relative path gets "./" in front, so that a file named "-x" or "http:x"
// is never read as an option or a protocol; absolute paths pass unchanged.
std::string path_argument(const std::filesystem::path& path);

enum class FrameSeek { None, OneSecond };

// One frame of `src` as a JPEG at `dst` (which ends in ".jpg"), at most `max_width` wide, the height
// following the aspect ratio rounded to even. Creates dst's folder first. Fails with the OS text, with
// NO_FFMPEG_TEXT, or with FRAME_FAILED_TEXT when ffmpeg fails or writes nothing; a partial file stays.
Result<void> ffmpeg_frame(const std::filesystem::path& src, const std::filesystem::path& dst, std::uint32_t max_width,
                          FrameSeek seek);

// ffprobe's JSON facts of a file (format and streams). Fails with NO_FFPROBE_TEXT, the OS text,
// ffprobe's trimmed standard error, or the JSON reader's text.
Result<nlohmann::json> ffprobe_json(const std::filesystem::path& path);

// Converts `src` into an MP4 container at `dst` with `args` between input and output options. Fails with
// NO_FFMPEG_TO_CONVERT_TEXT, the OS text, or the first line of ffmpeg's standard error (TRANSCODE_FAILED_TEXT
// when it said nothing); a partial output stays.
Result<void> ffmpeg_transcode(const std::filesystem::path& src, const std::filesystem::path& dst,
                              std::span<const std::string> args);

// ---------------------------------------------------------------------------------------------------
// The media-information pass

inline constexpr std::uint64_t MEDIA_PROGRESS_EVERY = 10;
inline constexpr std::size_t PEAK_BINS = 96;
inline constexpr const char* PROBE_FAILED_MEDIA = "{}";  // stored for a file whose probe failed

inline constexpr const char* MEDIA_SKIPPED_LOG = "系统没有 ffmpeg / ffprobe，跳过音视频信息（时长、波形、封面）";
inline constexpr const char* MEDIA_TO_READ_LOG = "需读取音视频信息 {} 个";
inline constexpr const char* MEDIA_DONE_LOG = "音视频信息读取结束，共处理 {} 个";
inline constexpr const char* MEDIA_FAILED_LOG = "音视频信息读取失败 {} : {}";
inline constexpr const char* MEDIA_PANIC_LOG = "音视频信息读取 panic（已跳过）{}";
inline constexpr const char* WAVEFORM_FAILED_LOG = "波形提取失败 {} : {}";
inline constexpr const char* MEDIA_PROGRESS_DETAIL = "读取音视频信息 {}/{}";

// One audio or video file to probe.
struct MediaJob {
    std::string rel_path;
    std::string hash;
    std::filesystem::path src;  // the library folder joined with rel_path
    bool is_audio = false;      // from the stored category: audio (3) or video (2)
};

// The text to store in asset.media, and THUMB_JPG in `cover` when cover art was written.
struct MediaUpdate {
    std::string rel_path;
    std::string media;
    std::optional<int> cover;
};

// The facts of one file, stored as JSON text with its eleven keys in this order.
struct MediaInfo {
    double dur = 0;
    std::int64_t w = 0;
    std::int64_t h = 0;
    std::string codec;
    std::string title;
    std::string artist;
    std::string album;
    std::int64_t sr = 0;
    std::int64_t ch = 0;
    std::int64_t br = 0;
    std::string peaks;
};

// {"dur":…,"w":…,…,"peaks":…}, compact; dur in its shortest form with ".0" for whole numbers, null when
// not finite.
std::string media_info_json(const MediaInfo& info);

// A JSON number as a double; a JSON string read as a decimal floating-point number ("inf", "nan" in any
// case included; 0 when it does not read as one whole); 0 for everything else.
double json_number(const nlohmann::json& value);

// The double toward zero as a signed 64-bit integer, saturating; NaN gives 0.
std::int64_t saturating_i64(double value);

// The trimmed string of the first key of `tags` (an object, keys in ascending byte order) equal to `key`
// without regard to ASCII case; nothing when there is none or its value is not a string.
std::optional<std::string> tag_in(const nlohmann::json& tags, std::string_view key);

// The tag from the container's tags, else from the first stream whose tags have it; empty when none.
std::string find_tag(const nlohmann::json& probe, const nlohmann::json& streams, std::string_view key);

// What ffprobe's JSON tells of one file: the record without peaks, and whether an audio file has a
// picture stream (any video stream) for its cover.
struct ProbeFacts {
    MediaInfo info;
    bool has_picture = false;
};

// Chooses the first audio stream and the first video stream that is not an attached picture, and reads
// them; every missing or mistyped value gives its empty default.
ProbeFacts read_probe(const nlohmann::json& probe, bool is_audio);

// The facts of one file from ffprobe, with waveform peaks and cover art for audio files. Fails with
// ffprobe's error; a waveform failure is logged and leaves the peaks empty.
Result<MediaUpdate> probe_media(const MediaJob& job, const std::filesystem::path& thumbs_dir);

// The sample rate of the waveform decode: 8000 Hz below 60 s, 1000 Hz below 1800 s, else 100 Hz (NaN too).
std::uint32_t waveform_rate(double dur);

// Up to PEAK_BINS base-36 digits from little-endian signed 16-bit samples (a last odd byte ignored):
// each bar the peak of its share of samples, scaled by the loudest bar with a 0.7 power; that bar is "z".
std::string peaks_from_samples(std::string_view pcm);

// The waveform of the file's first audio stream, decoded by ffmpeg to mono s16le. Fails with
// NO_FFMPEG_TEXT, the OS text, or ffmpeg's trimmed standard error.
Result<std::string> waveform_peaks(const std::filesystem::path& src, double dur);

// The first picture stream as the thumbnail JPEG, at most 512 wide; THUMB_JPG when ffmpeg succeeded and
// the file exists, else none (what a failed ffmpeg wrote is removed). Never fails loudly.
std::optional<int> extract_cover(const std::filesystem::path& src, std::string_view hash,
                                 const std::filesystem::path& thumbs_dir);

using MediaProber = std::function<Result<MediaUpdate>(const MediaJob&, const std::filesystem::path&)>;

// The media-information pass of a scan, on the scan thread, after the thumbnail pass: probes the audio
// and video files whose facts are not known, chunk by chunk, committing and reporting each chunk.
// Skips itself (one log line) without ffprobe or ffmpeg. Fails with the database's or lock's text;
// chunks committed before stay.
Result<void> media_pass(App& app, AppState& state, const std::string& lib_id, const std::filesystem::path& lib_dir,
                        const std::filesystem::path& data_dir);

// The same pass with another prober in place of probe_media (the tests make one job fail abnormally).
Result<void> media_pass_with(App& app, AppState& state, const std::string& lib_id, const std::filesystem::path& lib_dir,
                             const std::filesystem::path& data_dir, const MediaProber& prober);
