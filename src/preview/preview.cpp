// make_playable: a copy of an audio or video file in a form the web view plays, by ffmpeg, kept in the
// library's previews folder as <hash>.mp4 or <hash>.m4a and answered again at once on later calls.
#include "preview/preview.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <span>
#include <string_view>

#include "categories/categories.h"
#include "lib/fd.h"
#include "lib/log.h"
#include "tools/tools.h"
#include "viewer/viewer.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr unsigned CATEGORY_VIDEO = 2;

// Plain tables, which no exit destroys under a conversion that still runs.
constexpr std::array<std::string_view, 6> REMUX_ARGS = {"-map", "0:v:0", "-map", "0:a:0?", "-c", "copy"};
constexpr std::array<std::string_view, 2> HEVC_TAG_ARGS = {"-tag:v", "hvc1"};
constexpr std::array<std::string_view, 18> VIDEO_TRANSCODE_ARGS = {
    "-map", "0:v:0",    "-map", "0:a:0?",  "-c:v",     "libx264", "-preset", "veryfast", "-crf", "23",
    "-pix_fmt", "yuv420p", "-vf", "scale=-2:'min(1080,ih)'", "-c:a", "aac", "-b:a", "160k"};
constexpr std::array<std::string_view, 7> AUDIO_TRANSCODE_ARGS = {"-vn", "-map", "0:a:0", "-c:a", "aac", "-b:a", "192k"};

std::vector<std::string> argument_list(std::span<const std::string_view> table) { return {table.begin(), table.end()}; }

// The first stream of a kind in ffprobe's answer, or null.
const json* first_stream(const json& probe, std::string_view kind) {
    if (!probe.is_object()) return nullptr;
    const auto streams = probe.find("streams");
    if (streams == probe.end() || !streams->is_array()) return nullptr;
    for (const json& stream : *streams) {
        if (!stream.is_object()) continue;
        const auto type = stream.find("codec_type");
        if (type != stream.end() && type->is_string() && type->get_ref<const std::string&>() == kind) return &stream;
    }
    return nullptr;
}

// The stream's codec name, or none when it is missing or not a text.
std::optional<std::string> codec_name(const json* stream) {
    if (!stream) return std::nullopt;
    const auto name = stream->find("codec_name");
    if (name == stream->end() || !name->is_string()) return std::nullopt;
    return name->get<std::string>();
}

Result<void> convert_video(const fs::path& source, const fs::path& temporary) {
    auto probe = ffprobe_json(source);
    // A failed probe or a failed copy is no error: the full conversion follows and decides.
    if (probe && streams_fit_for_copy(*probe) && ffmpeg_transcode(source, temporary, remux_args(*probe))) return {};
    return ffmpeg_transcode(source, temporary, argument_list(VIDEO_TRANSCODE_ARGS));
}

// A conversion holds an exclusive lock on its .part for as long as it works on it, so that a later one
// (of this process or of another) can tell a part at work from one that a process killed during its
// conversion left behind. ffmpeg's "-y" truncates the file in place, so the lock stays with it.

// Whether `fd` is still the file at `path`: another conversion may have taken the part for abandoned and
// removed it between its creation and its lock.
bool still_at(int fd, const fs::path& path) {
    struct stat opened{};
    struct stat named{};
    return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

// Creates the part and locks it; fails with the operating system's text.
Result<Fd> lock_part(const fs::path& part) {
    for (;;) {
        Fd lock(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (lock.get() < 0) return fail(os_error_text(errno));
        if (::flock(lock.get(), LOCK_EX) != 0) return fail(os_error_text(errno));
        if (still_at(lock.get(), part)) return lock;
    }
}

}  // namespace

bool streams_fit_for_copy(const json& probe) {
    const auto video = codec_name(first_stream(probe, "video"));
    if (!video || (*video != "h264" && *video != "hevc")) return false;
    const json* audio_stream = first_stream(probe, "audio");
    const auto audio = codec_name(audio_stream);
    // No audio, or audio without a readable codec name, does not stop the copy.
    return !audio || *audio == "aac" || *audio == "alac" || *audio == "mp3";
}

std::vector<std::string> remux_args(const json& probe) {
    std::vector<std::string> args = argument_list(REMUX_ARGS);
    if (codec_name(first_stream(probe, "video")) == "hevc") args.insert(args.end(), HEVC_TAG_ARGS.begin(), HEVC_TAG_ARGS.end());
    return args;
}

Result<void> make_playable_copy(const fs::path& source, const fs::path& target, CopyMode mode) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(os_error_text(ec.value()));
    const fs::path temporary = temporary_name(target, "part");
    const Fd lock = TRY(lock_part(temporary));
    // The parts of the same copy ("<hash>.<nanos>.part") whose lock nobody holds: their conversion ended
    // with its process.
    remove_abandoned_temporaries(target.parent_path(), target.stem().native());
    const FileMaker convert = [&](const fs::path& to) {
        return mode == CopyMode::Audio ? ffmpeg_transcode(source, to, argument_list(AUDIO_TRANSCODE_ARGS))
                                       : convert_video(source, to);
    };
    return make_through_temporary(target, temporary, convert);
}

Result<void> run_copy_job(std::string_view task, std::string_view rel_path, const std::function<Result<void>()>& job) {
    Result<void> made;
    try {
        made = job();
    } catch (...) {
        // Unlike the viewer's jobs, a crash answers the task's description alone and is not logged.
        return fail(describe_crashed_job(task, std::current_exception()));
    }
    if (!made) log_error(fmt::format(fmt::runtime(PLAYABLE_FAILED_LOG), rel_path, made.error()));
    return made;
}

void run_make_playable(CommandCall call) {
    auto answer = [&]() -> Result<fs::path> {
        auto taken = TRY(take_preview_call(call));
        auto asset = TRY(resolve_asset(*taken.state, taken.lib_id, taken.rel_path));
        const bool video = category_of(lower_extension(asset.full_path)) == CATEGORY_VIDEO;
        fs::path target = asset.previews / fmt::format("{}.{}", short_hash(taken.rel_path), video ? "mp4" : "m4a");
        std::error_code ec;
        if (fs::is_regular_file(target, ec)) return target;
        TRY(run_copy_job(call.name, taken.rel_path, [&] {
            return make_playable_copy(asset.full_path, target, video ? CopyMode::Video : CopyMode::Audio);
        }));
        return target;
    }();
    if (answer) call.responder->answer_json(path_answer(*answer));
    else call.responder->answer_error(std::move(answer).error());
}
