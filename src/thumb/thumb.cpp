// The thumbnail folder layout, the recording of thumbnail states, and the making of one thumbnail.
#include "thumb/thumb.h"

#include <cerrno>
#include <system_error>

#include "categories/categories.h"
#include "image/image.h"
#include "lib/db.h"
#include "rawprev/rawprev.h"
#include "tools/tools.h"

namespace fs = std::filesystem;

namespace {

constexpr unsigned CATEGORY_RAW = 1;
constexpr unsigned CATEGORY_VIDEO = 2;

constexpr const char* UPDATE_THUMB_SQL = "UPDATE asset SET thumb=?3 WHERE lib_id=?1 AND rel_path=?2";

Result<void> create_folders(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(os_error_text(ec.value()));
    return {};
}

// The SVG source itself is the thumbnail; copy_file clones where the file system offers it. A folder of
// that name is named as such (copy_file would only say that the argument is invalid).
Result<void> copy_svg(const fs::path& src, const fs::path& target) {
    TRY(create_folders(target.parent_path()));
    std::error_code ec;
    if (fs::is_directory(src, ec)) return fail(os_error_text(EISDIR));
    fs::copy_file(src, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(os_error_text(ec.value()));
    return {};
}

Result<void> save_thumb_jpeg(Result<Image> image, const fs::path& target) {
    if (!image) return fail(std::move(image).error());
    return save_jpeg(std::move(*image), target, THUMB_MAX_SIDE, THUMB_QUALITY);
}

// A thumbnail file is taken over by its name alone on every later scan, so a step that failed after
// writing part of it must not leave it behind: it would stand for the file's picture for good.
Result<void> without_partial(Result<void> written, const fs::path& target) {
    if (!written) {
        std::error_code ignored;
        fs::remove(target, ignored);
    }
    return written;
}

}  // namespace

fs::path thumbs_dir(const fs::path& data_dir, std::string_view lib_id) { return data_dir / "thumbs" / lib_id; }

fs::path thumb_path(const fs::path& thumbs_dir, std::string_view hash, std::string_view ext) {
    std::string name(hash);
    name += '.';
    name += ext;
    return thumbs_dir / hash.substr(0, 2) / name;
}

Result<std::optional<ThumbUpdate>> make_thumb(const ThumbJob& job, const fs::path& thumbs_dir, bool has_ffmpeg) {
    const ThumbUpdate made_jpg{job.rel_path, THUMB_JPG};
    const fs::path jpg = thumb_path(thumbs_dir, job.hash, "jpg");
    const DecodeHint hint{THUMB_MAX_SIDE};
    if (job.ext == "svg") {
        const fs::path svg = thumb_path(thumbs_dir, job.hash, "svg");
        TRY(without_partial(copy_svg(job.src, svg), svg));
        return ThumbUpdate{job.rel_path, THUMB_SVG};
    }
    if (decodable_ext(job.ext)) {
        TRY(without_partial(save_thumb_jpeg(open_image(job.src, hint), jpg), jpg));
        return made_jpg;
    }
    const unsigned category = category_of(job.ext);
    if (category == CATEGORY_RAW) {
        TRY(without_partial(save_thumb_jpeg(raw_preview(job.src, hint), jpg), jpg));
        return made_jpg;
    }
    // A HEIF photo needs no ffmpeg, whose Debian build reads none, and gets the width ffmpeg's frame
    // would have; a clip under those names is still ffmpeg's.
    if (heif_photo(job.ext, job.src)) {
        Image photo = TRY(open_heif(job.src));
        TRY(without_partial(save_jpeg_to_width(std::move(photo), jpg, THUMB_MAX_SIDE, THUMB_QUALITY), jpg));
        return made_jpg;
    }
    const bool video = category == CATEGORY_VIDEO;
    if (video || job.ext == "heic" || job.ext == "heif") {
        if (!has_ffmpeg) return std::nullopt;
        const FrameSeek seek = video ? FrameSeek::OneSecond : FrameSeek::None;
        TRY(without_partial(ffmpeg_frame(job.src, jpg, THUMB_MAX_SIDE, seek), jpg));
        return made_jpg;
    }
    return std::nullopt;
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
