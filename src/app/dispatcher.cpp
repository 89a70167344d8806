// The command table and the dispatcher: where each command runs, and the one answer every call gets.
#include "app/dispatcher.h"

#include <array>
#include <atomic>

#include "app/library_commands.h"
#include "lib/args.h"
#include "lib/task_pool.h"
#include "preview/preview.h"
#include "scan/scan.h"
#include "viewer/viewer.h"

namespace {

constexpr const char* TASK_FAILED_TEXT = "任务异常终止";

// Forwards the first answer and drops any later one, so a call is answered exactly once.
class OnceResponder final : public Responder {
public:
    explicit OnceResponder(std::shared_ptr<Responder> inner) : inner_(std::move(inner)) {}
    void answer_json(std::string json_text) override {
        if (!answered_.exchange(true)) inner_->answer_json(std::move(json_text));
    }
    void answer_bytes(std::vector<std::uint8_t> bytes) override {
        if (!answered_.exchange(true)) inner_->answer_bytes(std::move(bytes));
    }
    void answer_error(std::string text) override {
        if (!answered_.exchange(true)) inner_->answer_error(std::move(text));
    }
    void answer_when_sendable(std::string share_key, MakeAnswer make) override {
        if (!answered_.exchange(true)) inner_->answer_when_sendable(std::move(share_key), std::move(make));
    }
    bool answered() const { return answered_.load(); }

private:
    std::shared_ptr<Responder> inner_;
    std::atomic<bool> answered_{false};
};

// Inline and WhenSendable bodies run on the main thread when the channel can send their answer;
// WhenSendable is for a large answer (the payload of a big library): identical calls that wait
// together share one run.
enum class Runs { Inline, WhenSendable, NewThread, Task };

using InlineBody = Result<std::string> (*)(CommandCall& call);
using StartedBody = void (*)(CommandCall call);

struct CommandRow {
    std::string_view name;
    Runs runs;
    InlineBody inline_body;    // Runs::Inline and Runs::WhenSendable
    StartedBody started_body;  // Runs::NewThread and Runs::Task: takes its own arguments
};

Result<std::shared_ptr<AppState>> require_state(const CommandCall& call) {
    auto state = call.app ? call.app->state() : nullptr;
    if (!state) return fail("state not managed for field `state` on command `" + call.name + "`");
    return state;
}

Result<std::string> run_list_libraries(CommandCall& call) { return list_libraries(*TRY(require_state(call))); }

Result<std::string> run_last_library(CommandCall& call) { return last_library(*TRY(require_state(call))); }

Result<std::string> run_open_library(CommandCall& call) {
    std::string path = TRY(take_arg(call, "path"));
    return open_library(*TRY(require_state(call)), path);
}

Result<std::string> run_forget_library(CommandCall& call) {
    std::string lib_id = TRY(take_arg(call, "libId"));
    return forget_library(*TRY(require_state(call)), lib_id);
}

Result<std::string> run_load_payload(CommandCall& call) {
    std::string lib_id = TRY(take_arg(call, "libId"));
    auto state = TRY(require_state(call));
    return load_payload(*call.app, *state, lib_id);
}

Result<std::string> run_thumb_root(CommandCall& call) {
    std::string lib_id = TRY(take_arg(call, "libId"));
    return thumb_root(*TRY(require_state(call)), lib_id);
}

Result<std::string> run_open_file(CommandCall& call) { return open_file(TRY(take_arg(call, "path"))); }

Result<std::string> run_reveal(CommandCall& call) { return reveal(TRY(take_arg(call, "path"))); }

constexpr std::array<CommandRow, 13> COMMANDS = {{
    {"list_libraries", Runs::Inline, run_list_libraries, nullptr},
    {"last_library", Runs::Inline, run_last_library, nullptr},
    {"open_library", Runs::Inline, run_open_library, nullptr},
    {"forget_library", Runs::Inline, run_forget_library, nullptr},
    {"scan_library", Runs::NewThread, nullptr, scan_library},
    {"load_payload", Runs::WhenSendable, run_load_payload, nullptr},
    {"thumb_root", Runs::Inline, run_thumb_root, nullptr},
    {"open_file", Runs::Inline, run_open_file, nullptr},
    {"reveal", Runs::Inline, run_reveal, nullptr},
    {"read_head", Runs::Task, nullptr, run_read_head},
    {"view_image", Runs::Task, nullptr, run_view_image},
    {"view_doc", Runs::Task, nullptr, run_view_doc},
    {"make_playable", Runs::Task, nullptr, run_make_playable},
}};

// Runs a started body, answering a crash that escapes it when it had not answered yet.
void run_contained(StartedBody body, CommandCall call, const std::shared_ptr<OnceResponder>& once) {
    try {
        body(std::move(call));
    } catch (...) {
        if (!once->answered()) once->answer_error(TASK_FAILED_TEXT);
    }
}

// Calls of one command with equal arguments have the same key. Arguments that have no JSON text (a
// string that is not UTF-8 cannot come from the page's JSON, but the key must not fail) share nothing.
std::string share_key_of(const CommandCall& call) {
    const auto* bytes = std::get_if<ByteBody>(&call.body);
    if (bytes) return call.name + "\nbytes:" + std::string(bytes->begin(), bytes->end());
    try {
        return call.name + '\n' + std::get<nlohmann::json>(call.body).dump();
    } catch (const nlohmann::json::exception&) {
        return "";
    }
}

}  // namespace

// A NUL in the name is written as \0, since many readers of the text would end it there.
std::string command_not_found_text(std::string_view name) {
    std::string shown;
    for (char c : name) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    return "command " + shown + " not found";
}

bool dispatch_command(CommandCall call) {
    const CommandRow* row = nullptr;
    for (const CommandRow& candidate : COMMANDS) {
        if (candidate.name == call.name) row = &candidate;
    }
    if (!row) return false;

    auto once = std::make_shared<OnceResponder>(std::move(call.responder));
    call.responder = once;
    switch (row->runs) {
        case Runs::NewThread:
            run_contained(row->started_body, std::move(call), once);
            break;
        case Runs::Task:
            spawn_task([body = row->started_body, call = std::move(call), once]() mutable {
                run_contained(body, std::move(call), once);
            });
            break;
        case Runs::WhenSendable:
        case Runs::Inline: {
            // An inline answer too is made only when the channel can send it; only WhenSendable calls share.
            std::string key = row->runs == Runs::WhenSendable ? share_key_of(call) : "";
            CommandCall held{call.name, std::move(call.body), nullptr, call.app};
            once->answer_when_sendable(std::move(key), [body = row->inline_body, held]() mutable { return body(held); });
            break;
        }
    }
    return true;
}
