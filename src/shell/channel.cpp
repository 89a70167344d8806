// The command channel: a page's call arrives as a POST on the page scheme and is answered once
// (JSON, bytes or an error text), possibly later and from another thread, always finished on the
// main thread, within a budget of the bytes of answers not yet handed over. Built-in commands pass
// the permission set first; application commands go to the handler that run_app installed.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "shell/gobject_holder.h"
#include "shell/json_literal.h"
#include "shell/runtime.h"

namespace {

constexpr const char* NOT_OWN_PAGE_TEXT = "{} refused: the calling page is not the application's own page";
constexpr const char* DROPPED_TEXT = "{} ended without an answer";
constexpr const char* NOT_MADE_TEXT = "the answer could not be made";

// The budget of answers (any thread). An answer's bytes count from its making until the web view has
// released them: a request's body when the engine lets go of it, an answer handed over as scripts
// when its last script has run. Answers are made only while the count is below ANSWER_BUDGET: a
// preview worker that made one waits for room before it hands it over, and so makes no other; an
// answer made when sendable waits in the send line unmade. So however many calls are in flight, their
// answers hold at most the budget plus one answer per worker. Each answer counts ANSWER_OVERHEAD
// besides its bytes, which bounds the number of small ones too. The main thread never waits: what it
// answers at once (the built-ins' small answers) is counted and handed over.
// An answer whose release never came (a callback the engine lost) stops counting GIVEN_UP_AFTER_US
// after it was handed over, so it cannot keep its room taken for good.
constexpr std::size_t ANSWER_BUDGET = 8 << 20;
constexpr std::size_t ANSWER_OVERHEAD = 1024;
constexpr gint64 GIVEN_UP_AFTER_US = 120 * G_USEC_PER_SEC;
constexpr guint SWEEP_SECONDS = 10;

struct Counted;

struct Budget {
    std::mutex mutex;
    std::condition_variable room;
    std::size_t counted = 0;
    std::list<Counted*> handed;  // handed over and not yet released, oldest first
    bool sweeping = false;
};

// Never destroyed: preview workers may still wait on it when the process ends.
Budget& budget() {
    static Budget* held = new Budget;
    return *held;
}

void room_made();

// The bytes of one answer in the budget, given back once: when the last holder lets go, or by the sweep.
struct Counted {
    std::size_t size;
    gint64 handed_at = 0;
    std::optional<std::list<Counted*>::iterator> place;
    bool given_back = false;

    explicit Counted(std::size_t bytes) : size(bytes + ANSWER_OVERHEAD) {}
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted() {
        Budget& all = budget();
        {
            std::lock_guard hold(all.mutex);
            if (place) all.handed.erase(*place);
            if (given_back) return;
            all.counted -= size;
        }
        room_made();
    }
};

using CountedHolder = std::shared_ptr<Counted>;

bool budget_has_room() {
    Budget& all = budget();
    std::lock_guard hold(all.mutex);
    return all.counted < ANSWER_BUDGET;
}

// On the main thread, which must never wait.
CountedHolder count_now(std::size_t bytes) {
    auto counted = std::make_shared<Counted>(bytes);
    Budget& all = budget();
    std::lock_guard hold(all.mutex);
    all.counted += counted->size;
    return counted;
}

// On any other thread: waits until the budget has room.
CountedHolder count_when_room(std::size_t bytes) {
    auto counted = std::make_shared<Counted>(bytes);
    Budget& all = budget();
    std::unique_lock hold(all.mutex);
    all.room.wait(hold, [&all] { return all.counted < ANSWER_BUDGET; });
    all.counted += counted->size;
    return counted;
}

CountedHolder count_answer(std::size_t bytes) {
    return g_main_context_is_owner(g_main_context_default()) ? count_now(bytes) : count_when_room(bytes);
}

gboolean sweep_handed(gpointer) {
    Budget& all = budget();
    bool freed = false;
    bool more = false;
    {
        std::lock_guard hold(all.mutex);
        const gint64 now = g_get_monotonic_time();
        while (!all.handed.empty() && now - all.handed.front()->handed_at >= GIVEN_UP_AFTER_US) {
            Counted* oldest = all.handed.front();
            all.handed.pop_front();
            oldest->place.reset();
            oldest->given_back = true;
            all.counted -= oldest->size;
            freed = true;
        }
        more = !all.handed.empty();
        all.sweeping = more;
    }
    if (freed) room_made();
    return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// Main thread: the answer is now the engine's to release.
void watch_handed(Counted& counted) {
    Budget& all = budget();
    std::lock_guard hold(all.mutex);
    counted.handed_at = g_get_monotonic_time();
    counted.place = all.handed.insert(all.handed.end(), &counted);
    if (!all.sweeping) {
        all.sweeping = true;
        g_timeout_add_seconds(SWEEP_SECONDS, sweep_handed, nullptr);
    }
}

enum class AnswerKind { Json, Bytes, Error, WhenSendable };

struct Answer {
    WebKitURISchemeRequest* request;  // owned reference
    AnswerKind kind;
    std::string body;
    CountedHolder counted;          // Json, Bytes, Error
    std::string share_key;          // WhenSendable
    Responder::MakeAnswer make;     // WhenSendable
};

// The request's body is released by the engine once it has read it; until then the answer counts.
void finish_counted(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::string body,
                    CountedHolder counted, const std::vector<std::pair<std::string, std::string>>& headers = {});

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
// The answer counts until the call has run.
void hand_over_as_text(WebKitWebView* view, std::unique_ptr<HandedText> handed, CountedHolder counted) {
    HandedText* kept = handed.release();
    GVariant* text = g_variant_new_from_data(G_VARIANT_TYPE_STRING, kept->text.c_str(), kept->text.size() + 1, TRUE,
                                             [](gpointer held) { delete static_cast<HandedText*>(held); }, kept);
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "ticket", "t", static_cast<guint64>(kept->ticket));
    g_variant_dict_insert_value(&arguments, "text", text);
    webkit_web_view_call_async_javascript_function(
        view, TEXT_SCRIPT, -1, g_variant_dict_end(&arguments), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer held) {
            delete static_cast<CountedHolder*>(held);
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (value) g_object_unref(value);
        },
        new CountedHolder(std::move(counted)));
}

// The script is kept until it has run: if it failed, the literal it holds is itself the JSON text of
// the answer (its escapes mean what the characters meant), and goes over as that. An answer in parts
// keeps its whole script until its last one has run, which fails when a part did not come.
struct HandedScript {
    std::uint64_t ticket;
    std::string script;
    std::size_t literal_at;
    CountedHolder counted;  // released with the script, once it has run
};

void value_script_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<HandedScript> handed(static_cast<HandedScript*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) g_object_unref(value);
    if (!error) return;
    g_error_free(error);
    const std::size_t length = handed->script.size() - handed->literal_at - std::strlen(VALUE_SCRIPT_END);
    std::string text = handed->script.substr(handed->literal_at, length);
    handed->script = {};
    hand_over_as_text(WEBKIT_WEB_VIEW(source), std::make_unique<HandedText>(HandedText{handed->ticket, std::move(text)}),
                      std::move(handed->counted));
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

// The answer counts until the page has it (its last script has run).
void answer_by_call(WebKitURISchemeRequest* request, const std::string& body, CountedHolder counted) {
    static std::atomic<std::uint64_t> next_ticket{1};
    const std::uint64_t ticket = next_ticket++;
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    watch_handed(*counted);
    auto handed = std::make_unique<HandedScript>(HandedScript{ticket, VALUE_SCRIPT_START + std::to_string(ticket) + ",", 0, counted});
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
        hand_over_as_text(view, std::make_unique<HandedText>(HandedText{ticket, body}), std::move(handed->counted));
    } else {
        // Only UTF-8 can go into the call: such an answer goes the slow way, as the request's body,
        // and the page drops what parts of it came.
        parts.drop();
        return finish_counted(request, 200, "application/json", body, std::move(handed->counted));
    }
    finish_request(request, 200, "application/json", "", {{TICKET_HEADER, std::to_string(ticket)}});
}

// Hands over a JSON answer: a small one as the request's body, a large one by call.
void send_json(WebKitURISchemeRequest* request, std::string text, CountedHolder counted) {
    if (text.size() < HANDED_OVER_FROM) return finish_counted(request, 200, "application/json", std::move(text), std::move(counted));
    answer_by_call(request, text, std::move(counted));
}

// The send line (main thread only) of answers made only when sendable: they wait here unmade while
// the budget has no room, in the order they came. When one is made, the others waiting with its key
// share its text, which counts in the budget while any of them holds it.
struct MadeText {
    std::string text;
    CountedHolder counted;
};

struct Waiting {
    WebKitURISchemeRequest* request;  // owned reference
    std::string share_key;
    Responder::MakeAnswer make;                // until made
    std::shared_ptr<MadeText> made;            // once made
};

struct SendLine {
    std::deque<Waiting> waiting;
    bool sending = false;
    std::atomic<bool> kicked{false};
};

SendLine& send_line() {
    static SendLine line;
    return line;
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
        std::string text = std::move(made).error();
        CountedHolder counted = count_now(text.size());
        finish_counted(first.request, 400, "text/plain", std::move(text), std::move(counted));
        return false;
    }
    CountedHolder counted = count_now(made->size());
    first.made = std::make_shared<MadeText>(MadeText{std::move(*made), std::move(counted)});
    if (first.share_key.empty()) return true;
    for (Waiting& other : line.waiting) {
        if (other.make && other.share_key == first.share_key) {
            other.make = nullptr;
            other.made = first.made;
        }
    }
    return true;
}

void send_waiting() {
    SendLine& line = send_line();
    if (line.sending) return;
    line.sending = true;
    while (!line.waiting.empty() && budget_has_room()) {
        if (!line.waiting.front().make || make_first(line)) {
            Waiting& first = line.waiting.front();
            // The last call that shares a text can take it over; the others send a copy.
            std::string text = first.made.use_count() == 1 ? std::move(first.made->text) : first.made->text;
            CountedHolder counted = count_now(text.size());
            first.made.reset();
            send_json(first.request, std::move(text), std::move(counted));
        }
        g_object_unref(line.waiting.front().request);
        line.waiting.pop_front();
    }
    line.sending = false;
}

gboolean send_waiting_now(gpointer) {
    send_line().kicked = false;
    send_waiting();
    return G_SOURCE_REMOVE;
}

// Room is given back from wherever the engine releases an answer, so the line goes on from the loop.
void room_made() {
    budget().room.notify_all();
    if (!send_line().kicked.exchange(true)) g_idle_add(send_waiting_now, nullptr);
}

void wait_to_send(Waiting waiting) {
    send_line().waiting.push_back(std::move(waiting));
    send_waiting();
}

gboolean finish_answer(gpointer data) {
    std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
    switch (answer->kind) {
        case AnswerKind::Json:
            send_json(answer->request, std::move(answer->body), std::move(answer->counted));
            break;
        case AnswerKind::WhenSendable:
            wait_to_send(Waiting{answer->request, std::move(answer->share_key), std::move(answer->make), nullptr});
            return G_SOURCE_REMOVE;
        case AnswerKind::Bytes:
            finish_counted(answer->request, 200, "application/octet-stream", std::move(answer->body), std::move(answer->counted));
            break;
        case AnswerKind::Error:
            finish_counted(answer->request, 400, "text/plain", std::move(answer->body), std::move(answer->counted));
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
                              new Answer{request_, AnswerKind::WhenSendable, {}, nullptr, std::move(share_key), std::move(make)});
    }

private:
    // The request goes to the main loop with the answer; from the main thread it is finished at once.
    // From another thread the answer waits here until the budget has room.
    void send(AnswerKind kind, std::string body) {
        if (answered_.exchange(true)) return;
        CountedHolder counted = count_answer(body.size());
        g_main_context_invoke(nullptr, finish_answer, new Answer{request_, kind, std::move(body), std::move(counted), {}, nullptr});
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
    finish_counted(request, status, content_type, std::move(body), nullptr, headers);
}

namespace {

struct BodyBytes {
    std::string text;
    CountedHolder counted;
    GWeakRef view;
};

// The engine lets go of a request's body as soon as it has read it, while what it read may still be
// queued in this process on its way to the web process. The messages to the web process keep their
// order, so a script sent after the body has arrived there once it has run: only then does the answer
// stop counting.
gboolean fence_released_body(gpointer data) {
    std::unique_ptr<BodyBytes> bytes(static_cast<BodyBytes*>(data));
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&bytes->view));
    g_weak_ref_clear(&bytes->view);
    if (!view) return G_SOURCE_REMOVE;
    webkit_web_view_evaluate_javascript(
        view, "0", -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer held) {
            delete static_cast<CountedHolder*>(held);
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (value) g_object_unref(value);
        },
        new CountedHolder(std::move(bytes->counted)));
    g_object_unref(view);
    return G_SOURCE_REMOVE;
}

void release_body(gpointer data) {
    auto* bytes = static_cast<BodyBytes*>(data);
    if (!bytes->counted) {
        g_weak_ref_clear(&bytes->view);
        delete bytes;
        return;
    }
    bytes->text = {};
    g_idle_add(fence_released_body, bytes);
}

void finish_counted(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::string body,
                    CountedHolder counted, const std::vector<std::pair<std::string, std::string>>& headers) {
    if (counted) watch_handed(*counted);
    auto* bytes = new BodyBytes{std::move(body), std::move(counted), {}};
    g_weak_ref_init(&bytes->view, bytes->counted ? webkit_uri_scheme_request_get_web_view(request) : nullptr);
    GBytesHolder data(g_bytes_new_with_free_func(bytes->text.data(), bytes->text.size(), release_body, bytes));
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

}  // namespace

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
