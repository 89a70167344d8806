// read_head and view_image: the first bytes of a file as a byte answer, and a cached JPEG rendering
// of an image file that the web view cannot show itself.
#include <fcntl.h>
#include <unistd.h>


#include <cerrno>

#include "categories/categories.h"
#include "image/image.h"
#include "rawprev/rawprev.h"
#include "tools/tools.h"
#include "viewer/viewer.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t PREVIEW_MAX_SIDE = 2560;
constexpr std::uint8_t PREVIEW_QUALITY = 85;
constexpr unsigned CATEGORY_RAW = 1;

// Closes a descriptor when the scope ends.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

Result<void> save_preview(Result<Image> image, const fs::path& temporary) {
    if (!image) return fail(std::move(image).error());
    return save_jpeg(std::move(*image), temporary, PREVIEW_MAX_SIDE, PREVIEW_QUALITY);
}

Result<void> make_rendering(const fs::path& full_path, const fs::path& temporary) {
    const std::string ext = lower_extension(full_path);
    // The hint lets a large JPEG decode at a DCT scale that still covers the 2560-pixel fit.
    const DecodeHint hint{PREVIEW_MAX_SIDE};
    if (category_of(ext) == CATEGORY_RAW) return save_preview(raw_preview(full_path, hint), temporary);
    if (heif_photo(ext, full_path)) {  // at the width ffmpeg's frame would have
        Image photo = TRY(open_heif(full_path, PREVIEW_MAX_SIDE));
        return save_jpeg_to_width(std::move(photo), temporary, PREVIEW_MAX_SIDE, PREVIEW_QUALITY);
    }
    if (!decodable_ext(ext)) return ffmpeg_frame(full_path, temporary, PREVIEW_MAX_SIDE, FrameSeek::None);
    return save_preview(open_image(full_path, hint), temporary);
}

}  // namespace

Result<std::vector<std::uint8_t>> read_head_bytes(const fs::path& full_path) {
    FdGuard file{::open(full_path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return fail(os_error_text(errno));
    std::vector<std::uint8_t> head(HEAD_LIMIT);
    std::size_t filled = 0;
    while (filled < HEAD_LIMIT) {
        const ssize_t got = ::read(file.fd, head.data() + filled, HEAD_LIMIT - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(os_error_text(errno));
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    head.resize(filled);
    return head;
}

Result<void> make_preview_jpeg(const fs::path& full_path, const fs::path& target) {
    // ffmpeg picks its JPEG writer by the ".jpg" ending, so the nanoseconds go before it.
    const FileMaker render = [&](const fs::path& temporary) { return make_rendering(full_path, temporary); };
    // The same rendering's temporary files that no writer holds: a process ended while it made them.
    remove_abandoned_temporaries(target.parent_path(), target.stem().native());
    return make_through_temporary(target, temporary_name(target, "jpg"), render);
}

void run_read_head(CommandCall call) {
    auto answer = [&]() -> Result<std::vector<std::uint8_t>> {
        auto taken = TRY(take_preview_call(call));
        auto asset = TRY(resolve_asset(*taken.state, taken.lib_id, taken.rel_path));
        return run_blocking(call.name, taken.rel_path, [&] { return read_head_bytes(asset.full_path); });
    }();
    if (answer) call.responder->answer_bytes(std::move(*answer));
    else call.responder->answer_error(std::move(answer).error());
}

void run_view_image(CommandCall call) {
    auto answer = [&]() -> Result<fs::path> {
        auto taken = TRY(take_preview_call(call));
        auto asset = TRY(resolve_asset(*taken.state, taken.lib_id, taken.rel_path));
        fs::path target = asset.previews / (preview_key(asset.full_path, taken.rel_path) + ".jpg");
        std::error_code ec;
        // A rendering in place is answered without any further check and without a job.
        if (fs::is_regular_file(target, ec)) return target;
        TRY(run_blocking(call.name, taken.rel_path, [&] { return make_preview_jpeg(asset.full_path, target); }));
        return target;
    }();
    if (answer) call.responder->answer_json(path_answer(*answer));
    else call.responder->answer_error(std::move(answer).error());
}
