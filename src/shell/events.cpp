// Events to the page: a queue filled from any thread and drained on the main thread into every web
// view in order, and the built-in event facility (listen, unlisten, emit, emit_to).
#include <atomic>

#include "shell/runtime.h"

namespace {

// Hands events to the page's listeners, in order, many at a time: a scan of a large library sends
// tens of thousands, and one call into the page per event would cost more than the page's handling
// of it. A batch travels as one JSON text, [[event, payload], ...], parsed by the page at once; every
// payload is already JSON text.
constexpr const char* DELIVER_SCRIPT =
    "if (window.__SHELL__ && window.__SHELL__.event.__deliver) window.__SHELL__.event.__deliver(batch);";

// Events per call: a call runs as one task in the page, which should not stall it for long.
constexpr std::size_t EVENTS_PER_CALL = 1000;

void deliver(WebKitWebView* view, const std::string& batch) {
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "batch", "s", batch.c_str());
    webkit_web_view_call_async_javascript_function(view, DELIVER_SCRIPT, -1, g_variant_dict_end(&arguments), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
}

std::string text_arg(const nlohmann::json& args, const char* key) {
    auto value = args.find(key);
    return value != args.end() && value->is_string() ? value->get<std::string>() : std::string();
}

// The payload as JSON text; a page that sends none sends null.
std::string payload_text(const nlohmann::json& args) {
    auto payload = args.find("payload");
    return payload == args.end() ? "null" : payload->dump();
}

void listen(Runtime&, BuiltinCall call) {
    static std::atomic<std::uint64_t> next_id{1};
    if (text_arg(call.args, "event").empty()) return call.responder->answer_error("listen needs an event name");
    call.responder->answer_json(std::to_string(next_id++));
}

// Listeners live in the page; the shell keeps no record of them, so unlistening only confirms.
void unlisten(Runtime&, BuiltinCall call) { answer_null(*call.responder); }

void emit(Runtime& runtime, BuiltinCall call) {
    std::string event = text_arg(call.args, "event");
    if (event.empty()) return call.responder->answer_error("emit needs an event name");
    runtime.events->emit(event, payload_text(call.args));
    answer_null(*call.responder);
}

void emit_to(Runtime& runtime, BuiltinCall call) {
    std::string event = text_arg(call.args, "event");
    if (event.empty()) return call.responder->answer_error("emit_to needs an event name");
    nlohmann::json target = call.args.value("target", nlohmann::json());
    std::string label = target.is_string() ? target.get<std::string>() : text_arg(target, "label");
    runtime.events->emit_to(label, event, payload_text(call.args));
    answer_null(*call.responder);
}

}  // namespace

void MainLoopEvents::emit(std::string_view event, std::string json_payload) {
    queue(Pending{"", std::string(event), std::move(json_payload)});
}

void MainLoopEvents::emit_to(std::string_view target, std::string_view event, std::string json_payload) {
    if (target.empty()) return;
    queue(Pending{std::string(target), std::string(event), std::move(json_payload)});
}

// One callback drains everything queued so far, so events keep the order they were emitted in and
// reach each web view in batches, one per turn of the main loop.
// (On the main thread the drain runs at once, so the lock is released before it is asked for.)
void MainLoopEvents::queue(Pending pending) {
    {
        std::lock_guard hold(mutex_);
        pending_.push_back(std::move(pending));
        if (scheduled_) return;
        scheduled_ = true;
    }
    g_main_context_invoke(nullptr, deliver_pending, this);
}

gboolean MainLoopEvents::deliver_pending(gpointer data) {
    auto& self = *static_cast<MainLoopEvents*>(data);
    std::vector<Pending> batch;
    {
        std::lock_guard hold(self.mutex_);
        batch.swap(self.pending_);
        self.scheduled_ = false;
    }
    for (const ViewRecord& record : self.runtime_.views) {
        std::string text;
        std::size_t in_text = 0;
        for (const Pending& pending : batch) {
            if (!pending.target.empty() && pending.target != record.label) continue;
            text += in_text == 0 ? "[[" : ",[";
            text += nlohmann::json(pending.event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            text += ',';
            text += pending.payload;
            text += ']';
            if (++in_text == EVENTS_PER_CALL) {
                deliver(record.view, text + ']');
                text.clear();
                in_text = 0;
            }
        }
        if (in_text > 0) deliver(record.view, text + ']');
    }
    return G_SOURCE_REMOVE;
}

Facility event_facility() {
    return Facility{"event", {{"listen", listen}, {"unlisten", unlisten}, {"emit", emit}, {"emit_to", emit_to}}};
}
