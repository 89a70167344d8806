// Thumbnails: the folder layout below the data directory, the thumbnail states, the pass that makes the
// missing thumbnails of a library in chunks on the data-parallel pool, and the data-parallel chunk map
// that the media-information pass shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tbb/parallel_for.h>

#include "lib/app.h"
#include "lib/result.h"

// The values of asset.thumb.
inline constexpr int THUMB_NONE = 0;
inline constexpr int THUMB_JPG = 1;
inline constexpr int THUMB_SVG = 2;

inline constexpr std::size_t PASS_CHUNK = 100;           // files per chunk, in both scan passes
inline constexpr std::uint32_t THUMB_MAX_SIDE = 512;     // also the width cap of video frames and covers
inline constexpr std::uint8_t THUMB_QUALITY = 78;
inline constexpr std::uint64_t THUMB_PROGRESS_EVERY = 20;

inline constexpr const char* REUSED_THUMBS_LOG = "沿用已有缩略图 {} 张";
inline constexpr const char* THUMBS_TO_MAKE_LOG = "需生成缩略图 {} 张";
inline constexpr const char* THUMBS_WITHOUT_FFMPEG_LOG = "系统没有 ffmpeg，视频 / HEIC / RAW 将不出缩略图";
inline constexpr const char* THUMBS_DONE_LOG = "缩略图生成结束，共处理 {} 张";
inline constexpr const char* THUMB_FAILED_LOG = "缩略图失败 {} : {}";
inline constexpr const char* THUMB_PANIC_LOG = "缩略图 panic（已跳过）{}";
inline constexpr const char* THUMBS_PROGRESS_DETAIL = "生成缩略图 {}/{}";

// One file that needs a thumbnail made.
struct ThumbJob {
    std::string rel_path;
    std::filesystem::path src;  // the library folder joined with rel_path
    std::string hash;
    std::string ext;  // lower case, without the dot, possibly empty
};

// A new thumbnail state for one file (THUMB_JPG or THUMB_SVG).
struct ThumbUpdate {
    std::string rel_path;
    int state = THUMB_NONE;
    bool operator==(const ThumbUpdate&) const = default;
};

// <data_dir>/thumbs/<lib_id>; computing it creates nothing.
std::filesystem::path thumbs_dir(const std::filesystem::path& data_dir, std::string_view lib_id);

// <thumbs_dir>/<first two characters of hash>/<hash>.<ext>
std::filesystem::path thumb_path(const std::filesystem::path& thumbs_dir, std::string_view hash, std::string_view ext);

// The row of make_thumb's table an extension falls into. A file of the last row (None: audio,
// documents, fonts and the rest, and video without ffmpeg) gets nothing made.
enum class ThumbWay { Svg, Image, Raw, VideoFrame, Heif, None };
ThumbWay thumb_way(std::string_view ext, bool has_ffmpeg);

// Makes one file's thumbnail below `thumbs_dir`: an SVG copy, a decoded image, a RAW preview, a decoded
// HEIF photo, a video frame at one second or the first frame of another file named .heic/.heif (the last
// two only with ffmpeg), nothing for the rest. Each file is written under a temporary name and renamed
// into place whole: a later scan takes over any file of the thumbnail's name. Fails with the first error
// text of the step that failed, after removing whatever that step wrote.
Result<std::optional<ThumbUpdate>> make_thumb(const ThumbJob& job, const std::filesystem::path& thumbs_dir,
                                              bool has_ffmpeg);

// Under a hold of the database lock: fails with NO_SUCH_LIBRARY_TEXT, after removing `thumbs` (which the
// pass's own writes may have made again), when the library was forgotten while its pass ran; fails with
// the database's or the lock's text when it cannot tell. Both passes ask before their query and after
// every chunk, so that no file of a forgotten library is written once its pass has seen it gone.
Result<void> stop_if_forgotten(AppState& state, const std::string& lib_id, const std::filesystem::path& thumbs);

using ThumbMaker =
    std::function<Result<std::optional<ThumbUpdate>>(const ThumbJob&, const std::filesystem::path&, bool)>;

// Records the states in one transaction (none: the database is not touched). A row that no longer exists
// is no error. Fails with the database's or the lock's text; the transaction is then rolled back.
Result<void> save_thumb_states(AppState& state, const std::string& lib_id, std::span<const ThumbUpdate> updates);

// The thumbnail pass of a scan, on the scan thread: reuses existing thumbnail files, then makes the
// missing ones chunk by chunk, saving and reporting each chunk. Per-file failures are logged and leave
// the file at THUMB_NONE. Fails with the OS text (thumbs folder), the database's or lock's text, or
// NO_SUCH_LIBRARY_TEXT once the library is gone; chunks saved before stay.
Result<void> thumb_pass(App& app, AppState& state, const std::string& lib_id, const std::filesystem::path& lib_dir,
                        const std::filesystem::path& data_dir);

// The same pass with another maker in place of make_thumb (the tests make one job fail abnormally).
// Files whose way is ThumbWay::None never reach the maker: they are finished without it.
Result<void> thumb_pass_with(App& app, AppState& state, const std::string& lib_id, const std::filesystem::path& lib_dir,
                             const std::filesystem::path& data_dir, const ThumbMaker& maker);

// Runs `job(item)` for every item of a chunk on the data-parallel pool and waits for all of them; the
// results keep the chunk's order. `job` must not let an exception escape: each pass catches a job's
// crash around its own work.
template <class Item, class Job>
auto map_chunk(std::span<const Item> chunk, const Job& job) {
    using Out = decltype(job(chunk.front()));
    std::vector<Out> results(chunk.size());
    tbb::parallel_for(std::size_t{0}, chunk.size(), [&](std::size_t i) { results[i] = job(chunk[i]); });
    return results;
}
