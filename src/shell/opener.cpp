// The opener facility: opening a path with its default application and revealing it in the file
// manager, through the platform functions; opening URLs, which the permission set refuses.
#include <filesystem>

#include "platform/platform.h"
#include "shell/runtime.h"

namespace {

Result<std::string> path_arg(const BuiltinCall& call) {
    auto path = call.args.find("path");
    if (path == call.args.end() || !path->is_string() || path->get<std::string>().empty())
        return fail(call.name + " needs a path");
    return path->get<std::string>();
}

void answer(Responder& responder, const Result<void>& result) {
    if (result) return answer_null(responder);
    responder.answer_error(result.error());
}

void open_path(Runtime&, BuiltinCall call) {
    auto path = path_arg(call);
    if (!path) return call.responder->answer_error(path.error());
    answer(*call.responder, ::open_path(*path));
}

void reveal_item_in_dir(Runtime&, BuiltinCall call) {
    auto path = path_arg(call);
    if (!path) return call.responder->answer_error(path.error());
    // Runs on the main thread: the look at the path keeps the bound of every look at a library.
    auto resolved = canonical_within_bound(*path);
    if (!resolved) return call.responder->answer_error(resolved.error());
    answer(*call.responder, reveal_path(*resolved));
}

void open_url(Runtime&, BuiltinCall call) {
    std::string url = call.args.value("url", std::string());
    GError* error = nullptr;
    if (gtk_show_uri_on_window(call.window, url.c_str(), GDK_CURRENT_TIME, &error)) return answer_null(*call.responder);
    std::string text = error ? error->message : "the URL could not be opened";
    g_clear_error(&error);
    call.responder->answer_error(text);
}

}  // namespace

Facility opener_facility() {
    return Facility{"opener", {{"open_path", open_path}, {"reveal_item_in_dir", reveal_item_in_dir}, {"open_url", open_url}}};
}
