// The command channel: a page's call arrives as a POST on the page scheme and is answered once
// (JSON, bytes or an error text), possibly later and from another thread, always finished on the
// main thread. Built-in commands pass the permission set first; application commands go to the
// handler that run_app installed.
#include <atomic>

#include <fmt/format.h>

#include "shell/gobject_holder.h"
#include "shell/runtime.h"

namespace {

constexpr const char* NOT_OWN_PAGE_TEXT = "{} refused: the calling page is not the application's own page";
constexpr const char* DROPPED_TEXT = "{} ended without an answer";

enum class AnswerKind { Json, Bytes, Error };

struct Answer {
    WebKitURISchemeRequest* request;  // owned reference
    AnswerKind kind;
    std::string body;
};

gboolean finish_answer(gpointer data) {
    std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
    switch (answer->kind) {
        case AnswerKind::Json:
            finish_request(answer->request, 200, "application/json", std::move(answer->body));
            break;
        case AnswerKind::Bytes:
            finish_request(answer->request, 200, "application/octet-stream", std::move(answer->body));
            break;
        case AnswerKind::Error:
            finish_request(answer->request, 400, "text/plain", std::move(answer->body));
            break;
    }
    g_object_unref(answer->request);
    return G_SOURCE_REMOVE;
}

// Answers exactly once; later answers are dropped. A responder released unanswered answers an
// error, so the page's promise never hangs.
class SchemeResponder : public Responder {
public:
    SchemeResponder(WebKitURISchemeRequest* request, std::string name)
        : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), name_(std::move(name)) {}
    ~SchemeResponder() override {
        if (!answered_.load()) send(AnswerKind::Error, fmt::format(fmt::runtime(DROPPED_TEXT), name_));
    }
    void answer_json(std::string json_text) override { send(AnswerKind::Json, std::move(json_text)); }
    void answer_bytes(std::vector<std::uint8_t> bytes) override {
        send(AnswerKind::Bytes, std::string(bytes.begin(), bytes.end()));
    }
    void answer_error(std::string text) override { send(AnswerKind::Error, std::move(text)); }

private:
    // The request goes to the main loop with the answer; from the main thread it is finished at once.
    void send(AnswerKind kind, std::string body) {
        if (answered_.exchange(true)) return;
        g_main_context_invoke(nullptr, finish_answer, new Answer{request_, kind, std::move(body)});
    }

    WebKitURISchemeRequest* request_;
    std::string name_;
    std::atomic<bool> answered_{false};
};

// The permission set is asked before anything is looked up, so a command that is not granted gets
// the refusal naming it whether or not its facility exists here. Only a facility that is registered
// can tell that it has no such command.
void route_builtin(Runtime& runtime, const BuiltinName& parts, BuiltinCall call, const ViewRecord* record) {
    const Facility* facility = nullptr;
    for (const Facility& candidate : runtime.builder.facilities)
        if (candidate.name == parts.facility) facility = &candidate;
    if (facility && !facility->commands.contains(parts.command))
        return call.responder->answer_error(runtime.builder.not_found_text(call.name));

    PageKind page = shows_own_page(call.view) ? PageKind::Local : PageKind::Remote;
    if (auto allowed = check_builtin(runtime.context.permissions, call.name, record->label, page); !allowed)
        return call.responder->answer_error(allowed.error());
    if (!facility) return call.responder->answer_error(unknown_facility_text(parts.facility));
    if (!call.args.is_object()) call.args = nlohmann::json::object();
    facility->commands.at(parts.command)(runtime, std::move(call));
}

}  // namespace

std::shared_ptr<Responder> scheme_responder(WebKitURISchemeRequest* request, std::string name) {
    return std::make_shared<SchemeResponder>(request, std::move(name));
}

void finish_request(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::string body,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
    auto* bytes = new std::string(std::move(body));
    GBytesHolder data(g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                                 [](gpointer text) { delete static_cast<std::string*>(text); }, bytes));
    GObjectHolder<GInputStream> stream(g_memory_input_stream_new_from_bytes(data.get()));
    GObjectHolder<WebKitURISchemeResponse> held_response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(data.get()))));
    WebKitURISchemeResponse* response = held_response.get();
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    // The content type must travel inside the header set: a header set given to the response
    // replaces what set_content_type would have said.
    SoupMessageHeaders* response_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(response_headers, "Content-Type", std::string(content_type).c_str());
    soup_message_headers_replace(response_headers, "Cache-Control", "no-store");
    for (const auto& [name, value] : headers) soup_message_headers_replace(response_headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, response_headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
}

void route_command(Runtime& runtime, std::string name, std::variant<nlohmann::json, ByteBody> body,
                   std::shared_ptr<Responder> responder, WebKitWebView* view) {
    const ViewRecord* record = view_record(runtime, view);
    if (!record || !shows_own_page(view))
        return responder->answer_error(fmt::format(fmt::runtime(NOT_OWN_PAGE_TEXT), name));

    if (auto builtin = split_builtin(name)) {
        nlohmann::json args = std::holds_alternative<nlohmann::json>(body) ? std::get<nlohmann::json>(body) : nlohmann::json();
        return route_builtin(runtime, *builtin, BuiltinCall{name, std::move(args), std::move(responder), record->window, view},
                             record);
    }
    if (run_automation_hook(runtime, name, body, responder)) return;

    std::shared_ptr<Responder> kept = responder;
    CommandCall call{name, std::move(body), std::move(responder), &runtime.app};
    if (!runtime.builder.commands(std::move(call))) kept->answer_error(runtime.builder.not_found_text(name));
}
