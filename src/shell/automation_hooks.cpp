// Commands of the shell's own that exist only in automation runs (--automation), so the end-to-end
// tests can drive the channel's byte path, its path for large answers and the cross-thread answer
// and event paths without depending on which application commands exist yet.
#include <thread>

#include "shell/runtime.h"

namespace {

constexpr std::string_view ECHO_BYTES = "__shell_test_echo_bytes";
constexpr std::string_view EMIT_FROM_THREAD = "__shell_test_emit_from_thread";
constexpr std::string_view ANSWER_LIST = "__shell_test_answer_list";

void echo_bytes(const std::variant<nlohmann::json, ByteBody>& body, Responder& responder) {
    if (const ByteBody* bytes = std::get_if<ByteBody>(&body)) return responder.answer_bytes(*bytes);
    responder.answer_error("expected a byte body");
}

// Emits `count` events {"seq": i} from a new thread, then answers the count from that thread.
void emit_from_thread(Runtime& runtime, const std::variant<nlohmann::json, ByteBody>& body,
                      std::shared_ptr<Responder> responder) {
    const auto* args = std::get_if<nlohmann::json>(&body);
    std::string event = args ? args->value("event", std::string()) : std::string();
    int count = args ? args->value("count", 0) : 0;
    if (event.empty() || count < 0 || count > 10000) return responder->answer_error("needs an event and a count");
    EventSink* events = runtime.app.events;
    std::thread([events, event, count, responder] {
        for (int seq = 0; seq < count; ++seq) events->emit(event, nlohmann::json{{"seq", seq}}.dump());
        responder->answer_json(std::to_string(count));
    }).detach();
}

// Answers, from a new thread, the list of `count` texts "<tag>·<i>": a JSON answer of any size. With
// `keyed` the list comes as a member of an object, under the tag; with `lead` as well, a list of that
// many texts "_<tag>·<i>" comes before it, under "_<tag>".
void answer_list(const std::variant<nlohmann::json, ByteBody>& body, std::shared_ptr<Responder> responder) {
    const auto* args = std::get_if<nlohmann::json>(&body);
    std::string tag = args ? args->value("tag", std::string()) : std::string();
    int count = args ? args->value("count", 0) : 0;
    bool keyed = args && args->value("keyed", false);
    int lead = args ? args->value("lead", 0) : 0;
    if (count < 0 || count > 1000000 || lead < 0 || lead > 1000000) return responder->answer_error("needs a count");
    std::thread([tag, count, keyed, lead, responder] {
        auto texts = [](const std::string& tag, int count) {
            nlohmann::json list = nlohmann::json::array();
            for (int i = 0; i < count; ++i) list.push_back(tag + "·" + std::to_string(i));
            return list;
        };
        if (!keyed) return responder->answer_json(texts(tag, count).dump());
        // The object's members are written in the order of their keys: "_" comes before the letters.
        nlohmann::json object = nlohmann::json::object({{tag, texts(tag, count)}});
        if (lead > 0) object["_" + tag] = texts("_" + tag, lead);
        responder->answer_json(object.dump());
    }).detach();
}

}  // namespace

bool run_automation_hook(Runtime& runtime, std::string_view name, const std::variant<nlohmann::json, ByteBody>& body,
                         const std::shared_ptr<Responder>& responder) {
    if (!runtime.options.automation) return false;
    if (name == ECHO_BYTES) {
        echo_bytes(body, *responder);
        return true;
    }
    if (name == EMIT_FROM_THREAD) {
        emit_from_thread(runtime, body, responder);
        return true;
    }
    if (name == ANSWER_LIST) {
        answer_list(body, responder);
        return true;
    }
    return false;
}
