// The frame every preview command shares: the path-form check, the library lookup, the previews folder,
// preview keys, path texts for the page, and how a crashed job is described and a failure logged.
#include <sys/stat.h>

#include <fmt/format.h>

#include <string>

#include "categories/categories.h"
#include "lib/args.h"
#include "lib/library.h"
#include "lib/log.h"
#include "names/names.h"
#include "viewer/viewer.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* PREVIEW_FAILED_LOG = "预览失败 {} : {}";
// Cannot happen after a successful start: setup registers the state before any command runs. Worded
// as the dispatcher words it for the inline commands.
constexpr const char* STATE_NOT_MANAGED_TEXT = "state not managed for field `state` on command `{}`";

}  // namespace

Result<PreviewCall> take_preview_call(const CommandCall& call) {
    PreviewCall taken;
    taken.lib_id = TRY(take_arg(call, "libId"));
    taken.rel_path = TRY(take_arg(call, "relPath"));
    taken.state = call.app ? call.app->state() : nullptr;
    if (!taken.state) return fail(fmt::format(fmt::runtime(STATE_NOT_MANAGED_TEXT), call.name));
    return taken;
}

bool rel_path_form_ok(std::string_view rel_path) {
    if (rel_path.starts_with('/')) return false;
    bool first = true;
    std::size_t start = 0;
    while (start <= rel_path.size()) {
        std::size_t end = rel_path.find('/', start);
        if (end == std::string_view::npos) end = rel_path.size();
        const std::string_view part = rel_path.substr(start, end - start);
        // Only the very first part may not be "."; empty parts and later "." parts are harmless.
        if (part == ".." || (first && part == ".")) return false;
        first = false;
        start = end + 1;
    }
    return true;
}

Result<ResolvedAsset> resolve_asset(AppState& state, std::string_view lib_id, std::string_view rel_path) {
    if (!rel_path_form_ok(rel_path)) return fail(BAD_PATH_TEXT);
    std::optional<Library> library;
    {
        auto conn = TRY(state.db.lock());
        library = library_by_id(*conn, lib_id);
    }
    if (!library) return fail(NO_SUCH_LIBRARY_TEXT);
    // Joined as sent, not rebuilt from its parts: the key and the file test see the same text.
    const fs::path joined = system_path(library->path) / system_path(rel_path);
    auto reachable = reach(joined);
    std::error_code ec;
    if (!reachable || !fs::is_regular_file(reachable->path(), ec)) return fail(OFFLINE_TEXT);
    fs::path full_path = reachable->path();
    return ResolvedAsset{std::move(full_path), previews_dir(state.data_dir, lib_id), std::move(*reachable)};
}

fs::path previews_dir(const fs::path& data_dir, std::string_view lib_id) {
    return data_dir / "previews" / fs::path(std::string(lib_id));
}

std::string preview_key(const fs::path& full_path, std::string_view rel_path) {
    struct stat info {};
    long long seconds = 0;
    if (::stat(full_path.c_str(), &info) == 0 && info.st_mtim.tv_sec > 0) seconds = info.st_mtim.tv_sec;
    return fmt::format("{}-{}", short_hash(rel_path), seconds);
}

std::string describe_crashed_job(std::string_view task, std::exception_ptr crash) {
    try {
        std::rethrow_exception(crash);
    } catch (const std::exception& error) {
        return fmt::format("task {} panicked with message \"{}\"", task, error.what());
    } catch (...) {
        return fmt::format("task {} panicked", task);
    }
}

std::string path_answer(const fs::path& path) { return json_string(path_text(path)); }

std::string lower_extension(const fs::path& path) {
    const std::string name = path.filename().native();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    return lower_case(name_text(name.substr(dot + 1)));
}

void log_preview_failure(std::string_view rel_path, std::string_view text) {
    log_error(fmt::format(fmt::runtime(PREVIEW_FAILED_LOG), rel_path, text));
}
