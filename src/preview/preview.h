// Playable copies of audio and video files (make_playable), run as a task on the preview pool.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app.h"
#include "lib/result.h"

// The task body the dispatcher starts on a preview worker: takes `libId`, then `relPath`, and answers
// the path of a copy the web view can play, made once per relative path.
void run_make_playable(CommandCall call);

inline constexpr const char* PLAYABLE_FAILED_LOG = "转可播放副本失败 {} : {}";

enum class CopyMode { Video, Audio };

// Whether the probed streams fit MP4 as they are: the first video stream h264 or hevc, the first audio
// stream (when there is one with a codec name) aac, alac or mp3. Anything unreadable means no.
bool streams_fit_for_copy(const nlohmann::json& probe);

// The ffmpeg arguments between input and output for a stream copy, with the HEVC tag when it applies.
std::vector<std::string> remux_args(const nlohmann::json& probe);

// Runs the copy job of `rel_path`: an error text is logged as PLAYABLE_FAILED_LOG and answered; a job
// that crashes is answered with the description of the crashed task alone, without a log line.
Result<void> run_copy_job(std::string_view task, std::string_view rel_path, const std::function<Result<void>()>& job);

// Converts `source` into a playable copy at `target` through "<hash>.<nanos>.part" beside it, locked
// while the conversion works on it; the rename is the commit point. The parts of the same copy that an
// earlier process left are removed first. On failure the temporary file is removed, except when the
// rename failed.
Result<void> make_playable_copy(const std::filesystem::path& source, const std::filesystem::path& target,
                                CopyMode mode);
