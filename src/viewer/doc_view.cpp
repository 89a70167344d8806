// view_doc: office documents turned into something the web view shows in a frame, by Quick Look,
// textutil or the office suite in that order, each in a temporary folder of its own; results cached.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "lib/clock.h"
#include "names/names.h"
#include "tools/tools.h"
#include "viewer/viewer.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* QUICKLOOK_PROGRAM = "/usr/bin/qlmanage";
constexpr const char* TEXTUTIL_PROGRAM = "/usr/bin/textutil";
constexpr std::string_view QUICKLOOK_TYPES[] = {"html", "jpeg", "tiff", "pdf", "png", "jpg", "gif"};
constexpr const char* PROFILE_FOLDER = "lo-profile";
constexpr const char* TEXTUTIL_PAGE = "Preview.html";
constexpr const char* INPUT_FOLDER = "input";

fs::path step_folder(const fs::path& previews_folder, std::string_view prefix) {
    return previews_folder / fmt::format("{}-{}.part", prefix, now_nanos());
}

void remove_tree(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

Result<void> make_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(os_error_text(ec.value()));
    return {};
}

Result<void> rename_path(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(os_error_text(errno));
    return {};
}

// Quick Look's failures never reach the page: they only let the document go on to textutil.
std::optional<fs::path> quicklook_step(const fs::path& full_path, const fs::path& previews_folder,
                                       const fs::path& result_folder) {
    const fs::path run_folder = step_folder(previews_folder, "ql");
    if (!make_folder(run_folder)) return std::nullopt;
    std::optional<fs::path> page;
    if (run_with_timeout({QUICKLOOK_PROGRAM, {"-p", "-o", run_folder.string(), full_path.string()}}))
        page = adopt_quicklook_output(run_folder, result_folder);
    remove_tree(run_folder);
    return page;
}

Result<fs::path> textutil_step(const fs::path& full_path, const fs::path& previews_folder,
                               const fs::path& result_folder) {
    const fs::path run_folder = step_folder(previews_folder, "tu");
    TRY(make_folder(run_folder));
    auto converted = run_with_timeout(
        {TEXTUTIL_PROGRAM, {"-convert", "html", "-output", (run_folder / TEXTUTIL_PAGE).string(), full_path.string()}});
    if (converted) {
        remove_tree(result_folder);
        converted = rename_path(run_folder, result_folder);
    }
    if (!converted) {
        remove_tree(run_folder);
        return fail(converted.error());
    }
    // The page is answered whether or not textutil wrote it; the next call sees what is there.
    return result_folder / TEXTUTIL_PAGE;
}

// The document as the office suite gets it. It reads its arguments as UTF-8 and cannot open a path
// that is not; such a document is handed over as a link with a plain name in the run's own folder.
Result<fs::path> office_input(const fs::path& full_path, const fs::path& run_folder) {
    if (name_text(full_path.native()) == full_path.native()) return full_path;
    const std::string ext = lower_extension(full_path);
    const bool plain_ext = !ext.empty() && name_bytes(ext) == ext;
    const fs::path link = run_folder / INPUT_FOLDER / (plain_ext ? "document." + ext : "document");
    TRY(make_folder(link.parent_path()));
    std::error_code ec;
    fs::create_symlink(full_path, link, ec);
    if (ec) return fail(os_error_text(ec.value()));
    return link;
}

Result<fs::path> office_convert_in(const fs::path& run_folder, const fs::path& full_path,
                                   const fs::path& previews_folder, const fs::path& result_pdf,
                                   const fs::path& office) {
    const std::string profile = office_profile_url(previews_folder / PROFILE_FOLDER);
    const fs::path input = TRY(office_input(full_path, run_folder));
    TRY(run_with_timeout({office,
                          {"-env:UserInstallation=" + profile, "--headless", "--norestore", "--convert-to", "pdf",
                           "--outdir", run_folder.string(), input.string()}}));
    std::error_code ec;
    fs::directory_iterator listing(run_folder, ec);
    if (ec) return fail(os_error_text(ec.value()));
    const auto pdf = find_pdf_output(run_folder);
    if (!pdf) return fail(OFFICE_NO_OUTPUT_TEXT);
    TRY(rename_path(*pdf, result_pdf));
    return result_pdf;
}

Result<fs::path> office_step(const fs::path& full_path, const fs::path& previews_folder, const fs::path& result_pdf,
                             const fs::path& office) {
    const fs::path run_folder = step_folder(previews_folder, "lo");
    TRY(make_folder(run_folder));
    auto converted = office_convert_in(run_folder, full_path, previews_folder, result_pdf, office);
    remove_tree(run_folder);
    return converted;
}

}  // namespace

std::string office_profile_url(const fs::path& profile) {
    // The path's own bytes, each one that is not plain percent-encoded: the URL then names the folder
    // also when its path is not UTF-8.
    std::string text = profile.native();
    std::replace(text.begin(), text.end(), '\\', '/');
    text.erase(0, std::min(text.find_first_not_of('/'), text.size()));
    // Percent-encoded: LibreOffice on Linux aborts on a profile URL with a plain blank and its launcher
    // then hangs, so a data folder with a blank in its path would get no document previews at all.
    std::string url = "file:///";
    for (const char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::string_view("/-._~").find(c) != std::string_view::npos;
        if (plain) url += c;
        else url += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    return url;
}

std::optional<fs::path> adopt_quicklook_output(const fs::path& run_folder, const fs::path& result_folder) {
    const auto output = first_subdir(run_folder);
    if (!output) return std::nullopt;
    const auto page = find_quicklook_output(*output);
    if (!page) return std::nullopt;
    const std::string type = lower_extension(*page);
    if (std::find(std::begin(QUICKLOOK_TYPES), std::end(QUICKLOOK_TYPES), type) == std::end(QUICKLOOK_TYPES))
        return std::nullopt;
    rewrite_attachment_links(*output);
    // An old result folder here has no page file (else it would have been answered): replace it.
    remove_tree(result_folder);
    if (!rename_path(*output, result_folder)) return std::nullopt;
    return find_quicklook_output(result_folder);
}

Result<fs::path> convert_doc(const fs::path& full_path, const fs::path& previews_folder, const std::string& key,
                             const std::optional<fs::path>& office) {
    const fs::path result_folder = previews_folder / (key + ".ql");
    const fs::path result_pdf = previews_folder / (key + ".pdf");
    if (auto cached = find_quicklook_output(result_folder)) return *cached;
    std::error_code ec;
    if (fs::is_regular_file(result_pdf, ec)) return result_pdf;
    TRY(make_folder(previews_folder));
    if (auto page = quicklook_step(full_path, previews_folder, result_folder)) return *page;
    auto textutil = textutil_step(full_path, previews_folder, result_folder);
    if (textutil || !office) return textutil;
    return office_step(full_path, previews_folder, result_pdf, *office);
}

void run_view_doc(CommandCall call) {
    auto answer = [&]() -> Result<fs::path> {
        auto taken = TRY(take_preview_call(call));
        auto asset = TRY(resolve_asset(*taken.state, taken.lib_id, taken.rel_path));
        const std::string key = preview_key(asset.full_path, taken.rel_path);
        return run_blocking(call.name, taken.rel_path,
                            [&] { return convert_doc(asset.full_path, asset.previews, key, soffice_path()); });
    }();
    if (answer) call.responder->answer_json(path_answer(*answer));
    else call.responder->answer_error(std::move(answer).error());
}
