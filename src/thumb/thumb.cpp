// The thumbnail folder layout, the recording of thumbnail states, and the making of one thumbnail.
#include "thumb/thumb.h"

#include <cerrno>
#include <system_error>

#include "categories/categories.h"
#include "image/image.h"
#include "lib/db.h"
#include "lib/library.h"
#include "rawprev/rawprev.h"
#include "tools/tools.h"

namespace fs = std::filesystem;

namespace {

constexpr unsigned CATEGORY_RAW = 1;
constexpr unsigned CATEGORY_VIDEO = 2;

constexpr const char* UPDATE_THUMB_SQL = "UPDATE asset SET thumb=?3 WHERE lib_id=?1 AND rel_path=?2";
constexpr const char* LIBRARY_LINKED_SQL = "SELECT 1 FROM library WHERE id=?1";

// The SVG source itself is the thumbnail; copy_file clones where the file system offers it. A folder of
// that name is named as such (copy_file would only say that the argument is invalid).
Result<void> copy_svg(const fs::path& src, const fs::path& target) {
    std::error_code ec;
    if (fs::is_directory(src, ec)) return fail(os_error_text(EISDIR));
    fs::copy_file(src, target, ec);
    if (ec) return fail(os_error_text(ec.value()));
    return {};
}

// A thumbnail file is taken over by its name alone on every later scan, so it gets that name only when
// it is whole: a failed step, a crash or a kill of the process leaves at most a temporary file.
Result<void> write_thumb(const fs::path& target, const FileMaker& make) {
    return make_through_temporary(target, temporary_name(target, target.extension().string().substr(1)), make);
}

// The picture is decoded before its temporary file is made: a file that cannot be decoded, the usual
// outcome of a job retried by every scan, then costs no file made and removed again.
Result<void> save_thumb_jpeg(Result<Image> decoded, const fs::path& target) {
    Image image = TRY(std::move(decoded));
    return write_thumb(target, [&](const fs::path& to) {
        return save_jpeg(std::move(image), to, THUMB_MAX_SIDE, THUMB_QUALITY);
    });
}

}  // namespace

fs::path thumbs_dir(const fs::path& data_dir, std::string_view lib_id) { return data_dir / "thumbs" / lib_id; }

fs::path thumb_path(const fs::path& thumbs_dir, std::string_view hash, std::string_view ext) {
    std::string name(hash);
    name += '.';
    name += ext;
    return thumbs_dir / hash.substr(0, 2) / name;
}

ThumbWay thumb_way(std::string_view ext, bool has_ffmpeg) {
    if (ext == "svg") return ThumbWay::Svg;
    if (decodable_ext(ext)) return ThumbWay::Image;
    const unsigned category = category_of(ext);
    if (category == CATEGORY_RAW) return ThumbWay::Raw;
    // Whether a .heic/.heif file is a photo (decoded without ffmpeg) or a clip is known only from its
    // content, so every such file is tried.
    if (ext == "heic" || ext == "heif") return ThumbWay::Heif;
    if (category == CATEGORY_VIDEO && has_ffmpeg) return ThumbWay::VideoFrame;
    return ThumbWay::None;
}

Result<std::optional<ThumbUpdate>> make_thumb(const ThumbJob& job, const fs::path& thumbs_dir, bool has_ffmpeg) {
    const ThumbUpdate made_jpg{job.rel_path, THUMB_JPG};
    const fs::path jpg = thumb_path(thumbs_dir, job.hash, "jpg");
    const DecodeHint hint{THUMB_MAX_SIDE};
    switch (thumb_way(job.ext, has_ffmpeg)) {
        case ThumbWay::Svg: {
            const fs::path svg = thumb_path(thumbs_dir, job.hash, "svg");
            TRY(write_thumb(svg, [&](const fs::path& to) { return copy_svg(job.src, to); }));
            return ThumbUpdate{job.rel_path, THUMB_SVG};
        }
        case ThumbWay::Image:
            TRY(save_thumb_jpeg(open_image(job.src, hint), jpg));
            return made_jpg;
        case ThumbWay::Raw:
            TRY(save_thumb_jpeg(raw_preview(job.src, hint), jpg));
            return made_jpg;
        case ThumbWay::VideoFrame:
            TRY(write_thumb(jpg, [&](const fs::path& to) { return ffmpeg_frame(job.src, to, THUMB_MAX_SIDE, FrameSeek::OneSecond); }));
            return made_jpg;
        case ThumbWay::Heif:
            // A HEIF photo needs no ffmpeg, whose Debian build reads none, and gets the width ffmpeg's
            // frame would have; a clip under those names is still ffmpeg's.
            if (heif_photo(job.ext, job.src)) {
                Image photo = TRY(open_heif(job.src, THUMB_MAX_SIDE));
                TRY(write_thumb(jpg, [&](const fs::path& to) {
                    return save_jpeg_to_width(std::move(photo), to, THUMB_MAX_SIDE, THUMB_QUALITY);
                }));
                return made_jpg;
            }
            if (!has_ffmpeg) return std::nullopt;
            TRY(write_thumb(jpg, [&](const fs::path& to) { return ffmpeg_frame(job.src, to, THUMB_MAX_SIDE, FrameSeek::None); }));
            return made_jpg;
        case ThumbWay::None:
            break;
    }
    return std::nullopt;
}

Result<void> stop_if_forgotten(AppState& state, const std::string& lib_id, const fs::path& thumbs) {
    auto conn = TRY(state.db.lock());
    Statement linked = TRY(Statement::prepare(*conn, LIBRARY_LINKED_SQL));
    TRY(linked.bind(1, lib_id));
    if (TRY(linked.step())) return {};
    // Removed under the lock, as forget_library removes it, after the last write of the chunk.
    std::error_code ignored;
    fs::remove_all(thumbs, ignored);
    return fail(NO_SUCH_LIBRARY_TEXT);
}

Result<void> save_thumb_states(AppState& state, const std::string& lib_id, std::span<const ThumbUpdate> updates) {
    if (updates.empty()) return {};
    auto conn = TRY(state.db.lock());
    Transaction transaction = TRY(Transaction::begin(*conn));
    {
        Statement update = TRY(Statement::prepare(*conn, UPDATE_THUMB_SQL));
        for (const ThumbUpdate& u : updates) {
            TRY(update.bind(1, lib_id));
            TRY(update.bind(2, u.rel_path));
            TRY(update.bind(3, std::int64_t{u.state}));
            TRY(update.run());
            TRY(update.reset());
        }
    }
    return transaction.commit();
}
