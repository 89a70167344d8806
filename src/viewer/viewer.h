// The preview commands read_head, view_image and view_doc, run as tasks on the preview pool, and the
// frame they share with make_playable: path check and lookup, cache folder and keys, the blocking job.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/app.h"
#include "lib/result.h"
#include "platform/platform.h"

// The task bodies the dispatcher starts on a preview worker. Each takes `libId`, then `relPath` from the
// call itself and answers it exactly once.
void run_read_head(CommandCall call);
void run_view_image(CommandCall call);
void run_view_doc(CommandCall call);

inline constexpr const char* BAD_PATH_TEXT = "非法路径";
inline constexpr const char* OFFLINE_TEXT = "原文件不在线，插回硬盘后再试";
inline constexpr const char* JOB_CRASHED_PREFIX = "预览线程异常：";

// The most read_head answers.
inline constexpr std::size_t HEAD_LIMIT = 2097152;

// What every preview task takes first: its two arguments and the application state.
struct PreviewCall {
    std::string lib_id;
    std::string rel_path;
    std::shared_ptr<AppState> state;
};

// Takes `libId`, then `relPath` (the dispatcher's argument texts), then the registered state.
Result<PreviewCall> take_preview_call(const CommandCall& call);

// A file of a library as a preview command works on it. `full_path` is a path the system takes, however
// deep the file lies, and names the file while the record lives (see ReachablePath).
struct ResolvedAsset {
    std::filesystem::path full_path;
    std::filesystem::path previews;
    ReachablePath reachable;
};

// True when rel_path may be joined below a library folder: not absolute, no leading "." part, no "..".
bool rel_path_form_ok(std::string_view rel_path);

// Checks the path's form, looks the library up under a short hold of the database lock and checks that
// the file is an existing regular file; both texts may hold escaped bytes (names.h). Fails with
// BAD_PATH_TEXT (before the lock is taken), the broken-lock text, NO_SUCH_LIBRARY_TEXT or OFFLINE_TEXT;
// nothing is logged or written.
Result<ResolvedAsset> resolve_asset(AppState& state, std::string_view lib_id, std::string_view rel_path);

// <data_dir>/previews/<lib_id>; nothing is checked or created.
std::filesystem::path previews_dir(const std::filesystem::path& data_dir, std::string_view lib_id);

// "<short hash of rel_path>-<mtime in whole seconds>", the time 0 when unreadable or before 1970.
std::string preview_key(const std::filesystem::path& full_path, std::string_view rel_path);

// How a job that crashed is described: names the task and quotes the crash message when there is one.
std::string describe_crashed_job(std::string_view task, std::exception_ptr crash);

// A path answered to the page: one JSON string of its text (names.h).
std::string path_answer(const std::filesystem::path& path);

// The lower-cased extension of a file name ("" for none or a name whose only dot leads it).
std::string lower_extension(const std::filesystem::path& path);

// Writes "预览失败 <relPath> : <text>" with log_error.
void log_preview_failure(std::string_view rel_path, std::string_view text);

// Runs the file work of a preview (on the preview worker, which is the pool for blocking work here) and
// turns any failure into a logged text: a crash becomes JOB_CRASHED_PREFIX plus its description; either
// kind is logged with log_preview_failure and answered as the text alone.
template <class Job>
auto run_blocking(std::string_view task, std::string_view rel_path, Job&& job) -> decltype(job()) {
    decltype(job()) result = fail("");
    try {
        result = std::forward<Job>(job)();
    } catch (...) {
        result = fail(JOB_CRASHED_PREFIX + describe_crashed_job(task, std::current_exception()));
    }
    if (!result) log_preview_failure(rel_path, result.error());
    return result;
}

// read_head's file work: at most HEAD_LIMIT bytes from the start, or the operating system's text.
Result<std::vector<std::uint8_t>> read_head_bytes(const std::filesystem::path& full_path);

// Renders an image file as a JPEG at `target` through a temporary "<key>.<nanos>.jpg" beside it; the
// rename is the commit point. On failure the temporary file is removed, except when the rename failed.
Result<void> make_preview_jpeg(const std::filesystem::path& full_path, const std::filesystem::path& target);

// ---- document previews ----

inline constexpr const char* CONVERTER_FAILED_TEXT = "转换程序执行失败";
inline constexpr const char* CONVERTER_TIMEOUT_TEXT = "转换超时，文件可能太大或已损坏";
inline constexpr const char* OFFICE_NO_OUTPUT_TEXT = "LibreOffice 没能转换这个文件";
inline constexpr std::chrono::seconds CONVERTER_TIME_LIMIT{90};

// A converter program and its arguments (without the program itself).
struct ConverterCommand {
    std::filesystem::path program;
    std::vector<std::string> args;
};

// Runs a converter with every standard stream on the null device in its own process group and kills
// the whole group once it runs past CONVERTER_TIME_LIMIT; the converter is reaped before the call ends.
// Fails with the operating system's text (start, wait), CONVERTER_FAILED_TEXT or CONVERTER_TIMEOUT_TEXT.
Result<void> run_with_timeout(const ConverterCommand& command);

// The page file of a Quick Look or textutil result folder: the first entry named "Preview.*" that is
// not a ".plist".
std::optional<std::filesystem::path> find_quicklook_output(const std::filesystem::path& folder);
std::optional<std::filesystem::path> first_subdir(const std::filesystem::path& folder);
std::optional<std::filesystem::path> find_pdf_output(const std::filesystem::path& folder);

// Points the "cid:" links of Quick Look's HTML, JS and CSS files at the attachment files it stored, as
// PreviewProperties.plist names them. Never fails; every error inside is ignored.
void rewrite_attachment_links(const std::filesystem::path& folder);

// "file:///" + the path with backslashes turned to "/", leading slashes removed, and every byte but
// letters, digits and "/-._~" percent-encoded.
std::string office_profile_url(const std::filesystem::path& profile);

// Converts a document for the page: a cached result, else Quick Look, textutil, then the office suite at
// `office` (none: textutil's error stands). Answers the file to show.
Result<std::filesystem::path> convert_doc(const std::filesystem::path& full_path,
                                          const std::filesystem::path& previews_folder, const std::string& key,
                                          const std::optional<std::filesystem::path>& office);

// The Quick Look step's handling of an output folder: checks the page file's type, rewrites links and
// moves the folder onto result_folder. Answers the page file in place, or nothing.
std::optional<std::filesystem::path> adopt_quicklook_output(const std::filesystem::path& run_folder,
                                                            const std::filesystem::path& result_folder);
