// The external tools (ffmpeg, ffprobe, soffice), the child-process runner they go through, the three
// ffmpeg/ffprobe invocations that the thumbnails, the media pass and the previews share, and the
// making of their output files under a temporary name.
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
    // With a limit the child's whole process group gets SIGKILL once the limit has passed, so that
    // helpers the child started go as well.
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
// so that a talkative child cannot stall, and waits for it. The child leads a process group of its own:
// once it has ended, whatever it left running in that group is killed, and should our process end
// first, however it ends, the child guard kills the whole group. Fails with the operating system's text
// when the child cannot be started (also a file that is not executable), cannot be guarded or cannot be
// waited for. Never returns while the child runs.
Result<ChildResult> run_child(const ChildOptions& options);

// Starts the guard that ends the children with our process. run_child starts it on first use; a process
// calls this first, while it is small and runs one thread, since the guard keeps a copy of its memory.
void start_child_guard();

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
// Files made under a temporary name

// `target` with its extension replaced by "<now_nanos>.<tail>", in the same folder: "3f/3f00….jpg" with
// tail "jpg" gives "3f/3f00….<nanos>.jpg". ffmpeg picks its writer by the ending, so a tail keeps it.
std::filesystem::path temporary_name(const std::filesystem::path& target, std::string_view tail);

using FileMaker = std::function<Result<void>(const std::filesystem::path& temporary)>;

// Creates target's folder, has `make` write `temporary` (a temporary_name of target), then renames that
// onto target, replacing an older file: the rename is the commit point, so a writer stopped at any
// moment, also by a kill of the process, never leaves part of a file under the final name. While `make`
// works the temporary file is held (remove_abandoned_temporaries leaves it). When `make` fails, or leaves
// by an exception, the temporary file is removed and its error answered; a failed rename answers the
// operating system's text and leaves the temporary file; a folder that cannot be made answers its text
// at once.
Result<void> make_through_temporary(const std::filesystem::path& target, const std::filesystem::path& temporary,
                                    const FileMaker& make);

// Removes the temporary files in `folder` (names that temporary_name gives, of targets named `stem`, or
// of any target when `stem` is empty) that no writer holds: a writer of this process that is making it,
// or a lock on the file. What is left so is what writers stopped by the end of their process left
// behind. Failures are ignored: the files stay for a later try.
void remove_abandoned_temporaries(const std::filesystem::path& folder, std::string_view stem);
