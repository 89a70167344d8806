// The command channel: a page's call arrives as a POST on the page scheme and is answered once
// (JSON, bytes or an error text), possibly later and from another thread, always finished on the
// main thread. Built-in commands pass the permission set first; application commands go to the
// handler that run_app installed.
#include <atomic>
#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "shell/gobject_holder.h"
#include "shell/json_literal.h"
#include "shell/runtime.h"

namespace {

constexpr const char* NOT_OWN_PAGE_TEXT = "{} refused: the calling page is not the application's own page";
constexpr const char* DROPPED_TEXT = "{} ended without an answer";
constexpr const char* NOT_MADE_TEXT = "the answer could not be made";

enum class AnswerKind { Json, Bytes, Error, WhenSendable };

struct Answer {
    WebKitURISchemeRequest* request;  // owned reference
    AnswerKind kind;
    std::string body;
    std::string share_key;          // WhenSendable
    Responder::MakeAnswer make;     // WhenSendable
};

void delivered();

// A large JSON answer (the payload of a big library is megabytes) does not travel as the body of the
// scheme request, which the web view reads in small pieces, one round through both processes each:
// it is handed to the page in one script, under a ticket that the request's answer carries instead.
// The page's invoke waits for the value of its ticket, whichever of the two arrives first.
// The script holds the value as its literal (see json_literal.h). A text that cannot be one, or a
// script that fails, goes over as a text instead, which the page parses.
// A value of many megabytes goes in parts: the elements of its longest list member in scripts of
// about PART_BYTES, then the value with that member empty, naming it and the count of parts. Each
// part goes as soon as its run is written, so the web process builds one part while the next is
// written and on its way, and no script is the size of the answer. Parts of a member that turns out
// not to be the longest were sent in vain: the page drops them, and the longest member's parts follow.
constexpr const char* VALUE_SCRIPT_START = "window.__SHELL__.core.__answerValue([";
constexpr const char* VALUE_SCRIPT_END = "]);";
constexpr const char* PART_SCRIPT_START = "window.__SHELL__.core.__answerPart([";
constexpr const char* PART_SCRIPT_END = "]]);";
constexpr std::size_t PART_BYTES = 1 << 20;
constexpr const char* TEXT_SCRIPT = "window.__SHELL__.core.__answer(ticket, text);";
constexpr const char* DROP_PARTS_SCRIPT = "window.__SHELL__.core.__answerDropped({});";
constexpr const char* TICKET_HEADER = "X-Tarnwick-Answer";
constexpr std::size_t HANDED_OVER_FROM = 65536;

struct HandedText {
    std::uint64_t ticket;
    std::string text;
};

// The text goes into the call without a copy of ours; the web view serialises it once for the page.
void hand_over_as_text(WebKitWebView* view, std::unique_ptr<HandedText> handed) {
    HandedText* kept = handed.release();
    GVariant* text = g_variant_new_from_data(G_VARIANT_TYPE_STRING, kept->text.c_str(), kept->text.size() + 1, TRUE,
                                             [](gpointer held) { delete static_cast<HandedText*>(held); }, kept);
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "ticket", "t", static_cast<guint64>(kept->ticket));
    g_variant_dict_insert_value(&arguments, "text", text);
    webkit_web_view_call_async_javascript_function(
        view, TEXT_SCRIPT, -1, g_variant_dict_end(&arguments), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (value) g_object_unref(value);
            delivered();
        },
        nullptr);
}

// The script is kept until it has run: if it failed, the literal it holds is itself the JSON text of
// the answer (its escapes mean what the characters meant), and goes over as that. An answer in parts
// keeps its whole script until its last one has run, which fails when a part did not come.
struct HandedScript {
    std::uint64_t ticket;
    std::string script;
    std::size_t literal_at;
};

void value_script_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<HandedScript> handed(static_cast<HandedScript*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) g_object_unref(value);
    if (!error) return delivered();
    g_error_free(error);
    const std::size_t length = handed->script.size() - handed->literal_at - std::strlen(VALUE_SCRIPT_END);
    std::string text = handed->script.substr(handed->literal_at, length);
    handed->script = {};
    hand_over_as_text(WEBKIT_WEB_VIEW(source), std::make_unique<HandedText>(HandedText{handed->ticket, std::move(text)}));
}

void evaluate_value_script(WebKitWebView* view, const std::string& script, std::unique_ptr<HandedScript> handed) {
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, value_script_done, handed.release());
}

// The parts of one answer, each sent as soon as its run is written. The web view copies a script
// when it is asked to run it, so one buffer serves every part.
struct PartSender {
    WebKitWebView* view;
    std::string ticket;
    std::string part;
    std::vector<std::pair<std::size_t, std::size_t>> sent;

    void send(const std::string& literal, std::size_t begin, std::size_t end) {
        part.assign(PART_SCRIPT_START).append(ticket).append(",").append(std::to_string(sent.size())).append(",[");
        part.append(literal, begin, end - begin).append(PART_SCRIPT_END);
        run_script(part);
        sent.emplace_back(begin, end);
    }

    // The page forgets the parts sent so far; later ones count from the first place again.
    void drop() {
        if (sent.empty()) return;
        run_script(fmt::format(DROP_PARTS_SCRIPT, ticket));
        sent.clear();
    }

    void run_script(const std::string& script) {
        webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
};

// After the parts: the value with the member emptied, naming it and the count of its parts.
void hand_over_rest(WebKitWebView* view, std::unique_ptr<HandedScript> handed, const LongestMember& member) {
    const std::string& whole = handed->script;
    const std::size_t literal_end = whole.size() - std::strlen(VALUE_SCRIPT_END);
    std::string rest = whole.substr(0, member.open + 1);
    rest.append(whole, member.close, literal_end - member.close);
    rest += fmt::format(",\"{}\",{}{}", member.key, member.runs.size(), VALUE_SCRIPT_END);
    evaluate_value_script(view, rest, std::move(handed));
}

// Ends with delivered() once the page has the answer (its last script has run).
void answer_by_call(WebKitURISchemeRequest* request, const std::string& body) {
    static std::atomic<std::uint64_t> next_ticket{1};
    const std::uint64_t ticket = next_ticket++;
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    auto handed = std::make_unique<HandedScript>(HandedScript{ticket, VALUE_SCRIPT_START + std::to_string(ticket) + ",", 0});
    handed->literal_at = handed->script.size();
    std::optional<LongestMember> member;
    PartSender parts{view, std::to_string(ticket), {}, {}};
    const RunHeard heard = [&parts](const std::string& literal, std::size_t begin, std::size_t end) {
        parts.send(literal, begin, end);
    };
    if (append_json_as_script_literal(handed->script, body, PART_BYTES, &member, &heard)) {
        handed->script += VALUE_SCRIPT_END;
        if (member && member->runs.size() > 1) {
            if (member->runs != parts.sent) {
                parts.drop();
                for (auto [begin, end] : member->runs) parts.send(handed->script, begin, end);
            }
            hand_over_rest(view, std::move(handed), *member);
        } else {
            // A value that names no member comes whole; the page drops any parts that came before it.
            const std::string& script = handed->script;
            evaluate_value_script(view, script, std::move(handed));
        }
    } else if (g_utf8_validate_len(body.data(), static_cast<gssize>(body.size()), nullptr)) {
        hand_over_as_text(view, std::make_unique<HandedText>(HandedText{ticket, body}));
    } else {
        // Only UTF-8 can go into the call: such an answer goes the slow way, as the request's body,
        // and the page drops what parts of it came.
        parts.drop();
        finish_request(request, 200, "application/json", body);
        return delivered();
    }
    finish_request(request, 200, "application/json", "", {{TICKET_HEADER, std::to_string(ticket)}});
}

// The line of large answers (main thread only). Each one on its way costs its scripts in both
// processes until the page has run them, and a page can ask faster than it takes answers in; so at
// most ANSWERS_ON_THE_WAY go at once and the rest wait here, those made only when sendable waiting
// unmade. When one is made, the others waiting with its key share its text.
constexpr std::size_t ANSWERS_ON_THE_WAY = 2;

struct Waiting {
    WebKitURISchemeRequest* request;  // owned reference
    std::string share_key;
    Responder::MakeAnswer make;              // until made
    std::shared_ptr<const std::string> text;  // once made
};

struct SendLine {
    std::deque<Waiting> waiting;
    std::size_t on_the_way = 0;
    bool sending = false;
};

SendLine& send_line() {
    static SendLine line;
    return line;
}

void send_waiting();

void delivered() {
    --send_line().on_the_way;
    send_waiting();
}

// Makes the answer of the first waiting call; false when it failed (and was answered with its error).
bool make_first(SendLine& line) {
    Waiting& first = line.waiting.front();
    Result<std::string> made = fail(NOT_MADE_TEXT);
    // A making that fails abnormally must not stop the line: the call gets an error and the rest go on.
    try {
        made = first.make();
    } catch (...) {
    }
    first.make = nullptr;
    if (!made) {
        finish_request(first.request, 400, "text/plain", std::move(made).error());
        return false;
    }
    first.text = std::make_shared<const std::string>(std::move(*made));
    if (first.share_key.empty()) return true;
    for (Waiting& other : line.waiting) {
        if (other.make && other.share_key == first.share_key) {
            other.make = nullptr;
            other.text = first.text;
        }
    }
    return true;
}

void send_waiting() {
    SendLine& line = send_line();
    if (line.sending) return;
    line.sending = true;
    while (line.on_the_way < ANSWERS_ON_THE_WAY && !line.waiting.empty()) {
        if (!line.waiting.front().make || make_first(line)) {
            Waiting& first = line.waiting.front();
            if (first.text->size() < HANDED_OVER_FROM) {
                finish_request(first.request, 200, "application/json", *first.text);
            } else {
                ++line.on_the_way;
                answer_by_call(first.request, *first.text);
            }
        }
        g_object_unref(line.waiting.front().request);
        line.waiting.pop_front();
    }
    line.sending = false;
}

void wait_to_send(Waiting waiting) {
    send_line().waiting.push_back(std::move(waiting));
    send_waiting();
}

gboolean finish_answer(gpointer data) {
    std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
    switch (answer->kind) {
        case AnswerKind::Json:
            if (answer->body.size() < HANDED_OVER_FROM) {
                finish_request(answer->request, 200, "application/json", std::move(answer->body));
                break;
            }
            wait_to_send(Waiting{answer->request, "", nullptr, std::make_shared<const std::string>(std::move(answer->body))});
            return G_SOURCE_REMOVE;
        case AnswerKind::WhenSendable:
            wait_to_send(Waiting{answer->request, std::move(answer->share_key), std::move(answer->make), nullptr});
            return G_SOURCE_REMOVE;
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
    void answer_when_sendable(std::string share_key, MakeAnswer make) override {
        if (answered_.exchange(true)) return;
        g_main_context_invoke(nullptr, finish_answer,
                              new Answer{request_, AnswerKind::WhenSendable, {}, std::move(share_key), std::move(make)});
    }

private:
    // The request goes to the main loop with the answer; from the main thread it is finished at once.
    void send(AnswerKind kind, std::string body) {
        if (answered_.exchange(true)) return;
        g_main_context_invoke(nullptr, finish_answer, new Answer{request_, kind, std::move(body), {}, nullptr});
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
