// The media-information pass that reads durations, sizes, codecs, tags, waveform peaks and cover art
// through the external tools.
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

// The first picture stream as the thumbnail JPEG, at most 512 wide, written under a temporary name and
// renamed into place; THUMB_JPG when ffmpeg succeeded and the file exists, else none (what a failed
// ffmpeg wrote is removed). Never fails loudly.
std::optional<int> extract_cover(const std::filesystem::path& src, std::string_view hash,
                                 const std::filesystem::path& thumbs_dir);

using MediaProber = std::function<Result<MediaUpdate>(const MediaJob&, const std::filesystem::path&)>;

// The media-information pass of a scan, on the scan thread, after the thumbnail pass: probes the audio
// and video files whose facts are not known, chunk by chunk, committing and reporting each chunk.
// Skips itself (one log line) without ffprobe or ffmpeg. Fails with the database's or lock's text, or
// NO_SUCH_LIBRARY_TEXT once the library is gone; chunks committed before stay.
Result<void> media_pass(App& app, AppState& state, const std::string& lib_id, const std::filesystem::path& lib_dir,
                        const std::filesystem::path& data_dir);

// The same pass with another prober in place of probe_media (the tests make one job fail abnormally).
Result<void> media_pass_with(App& app, AppState& state, const std::string& lib_id, const std::filesystem::path& lib_dir,
                             const std::filesystem::path& data_dir, const MediaProber& prober);
