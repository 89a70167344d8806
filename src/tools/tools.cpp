// Finding ffmpeg, ffprobe and soffice once per process, and the three shared ffmpeg/ffprobe invocations.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "categories/categories.h"
#include "tools/text.h"
#include "tools/tools.h"

namespace fs = std::filesystem;

namespace {

// The running executable's path as the kernel reports it; Linux keeps it behind /proc/self/exe.
std::optional<fs::path> executable_path() {
    // readlink writes no terminating null, so the length it answers is what marks the end of the
    // path in the buffer.
    char buffer[PATH_MAX];
    const ssize_t len = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // A length equal to the buffer size may be a cut-off path, so it is refused like a failure
    // (-1) or an empty answer.
    if (len <= 0 || static_cast<std::size_t>(len) >= sizeof buffer) return std::nullopt;
    return fs::path(std::string(buffer, static_cast<std::size_t>(len)));
}

std::optional<fs::path> executable_dir() {
    std::optional<fs::path> exe = executable_path();
    // Without a folder the executable's own folder is left out, and find_tool searches PATH first.
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    return exe->parent_path();
}

std::optional<std::string> path_variable() {
    // Copied at once, so the search reads its own text and not the environment's storage.
    const char* value = std::getenv("PATH");
    if (!value) return std::nullopt;
    return std::string(value);
}

bool is_file_followed(const fs::path& candidate) {
    std::error_code ignored;
    // A dangling link, a missing file or a folder answers false rather than an error.
    return fs::is_regular_file(candidate, ignored);  // follows symbolic links
}

// Creates the parent folder of `file` with its missing ancestors (0777 before the umask).
Result<void> create_parent(const fs::path& file) {
    // A bare file name has nothing to create, which counts as success.
    if (!file.has_parent_path()) return {};
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return fail(os_error_text(ec.value()));
    return {};
}

bool exists_followed(const fs::path& path) {
    std::error_code ignored;
    // A dangling symbolic link counts as absent, since exists follows it.
    return fs::exists(path, ignored);
}

// The first line of `text`, without its line feed and a carriage return before it.
std::string_view first_line(std::string_view text) {
    // Without a line feed, find answers npos and substr keeps the whole text; "ok\r\nmore" gives
    // "ok".
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return text;
}

}  // namespace

ChildOptions capturing(const fs::path& program) {
    ChildOptions options;
    options.program = program;
    options.output = ChildStream::Capture;
    options.error = ChildStream::Capture;
    return options;
}

std::string path_argument(const fs::path& path) {
    // An empty path stays empty; "clip.mp4" becomes "./clip.mp4".
    if (path.is_absolute() || path.empty()) return path.string();
    return (fs::path(".") / path).string();
}

std::optional<fs::path> find_tool_in(std::string_view name, const std::optional<fs::path>& exe_dir,
                                     const std::optional<std::string>& path_env, std::span<const std::string_view> dirs) {
    // The executable's own folder comes first, so a tool placed beside the program wins over PATH.
    if (exe_dir && is_file_followed(*exe_dir / name)) return *exe_dir / name;
    if (path_env) {
        std::string_view rest = *path_env;
        for (;;) {
            const std::size_t colon = rest.find(':');
            // An empty entry, as in "/a::/b", gives the bare name, which resolves against the
            // working folder; the piece after the last colon is checked before the loop ends.
            const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
            if (is_file_followed(candidate)) return candidate;
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (std::string_view dir : dirs) {
        const fs::path candidate = fs::path(dir) / name;
        if (is_file_followed(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> find_tool(std::string_view name, std::span<const std::string_view> dirs) {
    return find_tool_in(name, executable_dir(), path_variable(), dirs);
}

// Function-local statics: one caller searches, concurrent first callers wait for its result. The
// results are never destroyed, since the passes' workers may still ask while the process ends.
const std::optional<fs::path>& ffmpeg_path() {
    // The pointer is never deleted, so no destructor runs at exit while workers may still read the
    // result.
    static const auto* found = new std::optional<fs::path>(find_tool("ffmpeg", TOOL_DIRS));
    return *found;
}

const std::optional<fs::path>& ffprobe_path() {
    static const auto* found = new std::optional<fs::path>(find_tool("ffprobe", TOOL_DIRS));
    return *found;
}

const std::optional<fs::path>& soffice_path() {
    static const auto* found = new std::optional<fs::path>(find_tool("soffice", OFFICE_DIRS));
    return *found;
}

Result<void> ffmpeg_frame(const fs::path& src, const fs::path& dst, std::uint32_t max_width, FrameSeek seek) {
    // The folder is made before ffmpeg is looked up, so it exists even when this then fails with
    // NO_FFMPEG_TEXT.
    TRY(create_parent(dst));
    const std::optional<fs::path>& ffmpeg = ffmpeg_path();
    if (!ffmpeg) return fail(NO_FFMPEG_TEXT);
    ChildOptions options;
    options.program = *ffmpeg;
    options.args = {"-loglevel", "error", "-y"};
    // Put before "-i", so the seek applies to the input.
    if (seek == FrameSeek::OneSecond) options.args.insert(options.args.end(), {"-ss", "1"});
    // The width is the smaller of max_width and the source width; -2 derives an even height, so
    // 1920x1080 with max_width 320 gives 320x180. Streams stay on the null device, so ffmpeg's
    // message is not kept.
    options.args.insert(options.args.end(), {"-i", path_argument(src), "-frames:v", "1", "-vf",
                                             fmt::format("scale='min({},iw)':-2", max_width), "-q:v", "4", path_argument(dst)});
    const ChildResult ran = TRY(run_child(options));
    // An exit status of 0 alone is not trusted; the output file must also exist.
    if (!ran.succeeded() || !exists_followed(dst)) return fail(FRAME_FAILED_TEXT);
    return {};
}

Result<nlohmann::json> ffprobe_json(const fs::path& path) {
    const std::optional<fs::path>& ffprobe = ffprobe_path();
    if (!ffprobe) return fail(NO_FFPROBE_TEXT);
    ChildOptions options = capturing(*ffprobe);
    options.args = {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", path_argument(path)};
    const ChildResult ran = TRY(run_child(options));
    // Standard error becomes text with utf8_lossy and is trimmed, so the failure text has no
    // trailing line break.
    if (!ran.succeeded()) return fail(std::string(trim_white(utf8_lossy(ran.error_output))));
    try {
        return nlohmann::json::parse(ran.output);
    } catch (const nlohmann::json::exception& e) {  // the reader reports its failures only this way
        return fail(e.what());
    }
}

Result<void> ffmpeg_transcode(const fs::path& src, const fs::path& dst, std::span<const std::string> args) {
    const std::optional<fs::path>& ffmpeg = ffmpeg_path();
    if (!ffmpeg) return fail(NO_FFMPEG_TO_CONVERT_TEXT);
    ChildOptions options = capturing(*ffmpeg);
    options.args = {"-v", "error", "-y", "-i", path_argument(src)};
    // The caller's args come after the input and before "-f mp4", so ffmpeg reads them as output
    // options.
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.args.insert(options.args.end(), {"-f", "mp4", "-movflags", "+faststart", path_argument(dst)});
    const ChildResult ran = TRY(run_child(options));
    if (ran.succeeded() && is_file_followed(dst)) return {};
    if (ran.error_output.empty()) return fail(TRANSCODE_FAILED_TEXT);
    // Only the first line of standard error is kept as the failure text.
    return fail(std::string(first_line(utf8_lossy(ran.error_output))));
}
