// The application handle and state, and the three small interfaces through which the core reaches
// the shell: a responder per command call, the event sink, and the asset-protocol allowance.
// Nothing here includes GTK; the shell implements the interfaces, the tests implement them too.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/lock.h"
#include "lib/result.h"

// The state every command and scan reaches: the data directory and the one connection behind its lock.
struct AppState {
    std::filesystem::path data_dir;
    BreakableMutex<sqlite3*> db;

    AppState(std::filesystem::path dir, sqlite3* conn) : data_dir(std::move(dir)), db(conn) {}
    ~AppState() { sqlite3_close_v2(db.unguarded()); }
};

// Answers one command call, once, from any thread.
class Responder {
public:
    virtual ~Responder() = default;
    // A JSON value, as its compact text.
    virtual void answer_json(std::string json_text) = 0;
    // Raw bytes; the page receives a byte buffer.
    virtual void answer_bytes(std::vector<std::uint8_t> bytes) = 0;
    // An error text; the page's promise is rejected with it.
    virtual void answer_error(std::string text) = 0;

    // A JSON value (or an error) that is made only when it can be sent: a channel whose budget of
    // answers on their way is full holds the call unmade until an answer has arrived, so calls in
    // flight never hold more than the budget's worth of answers, however many there are. Calls that wait with the same non-empty
    // `share_key` are answered from one making, made after all of them came. Here it is made at once.
    using MakeAnswer = std::function<Result<std::string>()>;
    virtual void answer_when_sendable(std::string share_key, MakeAnswer make) {
        (void)share_key;
        Result<std::string> answer = make();
        if (answer) answer_json(std::move(*answer));
        else answer_error(std::move(answer).error());
    }
};

// Sends a named event with a JSON payload to every web view, from any thread. Failures are dropped.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, std::string json_payload) = 0;
};

// Widens the asset protocol's allow-list by a folder and everything below it, for the rest of the process.
class AssetScope {
public:
    virtual ~AssetScope() = default;
    virtual Result<void> allow_directory(const std::filesystem::path& folder) = 0;
};

// The application handle: what a command or a scan thread reaches through its caller.
struct App {
    EventSink* events = nullptr;
    AssetScope* asset_scope = nullptr;

    // The registered state; empty until setup has run. Registering twice keeps the first value.
    void manage(std::shared_ptr<AppState> value) {
        std::lock_guard hold(state_mutex_);
        if (!state_) state_ = std::move(value);
    }
    std::shared_ptr<AppState> state() const {
        std::lock_guard hold(state_mutex_);
        return state_;
    }

private:
    mutable std::mutex state_mutex_;
    std::shared_ptr<AppState> state_;
};

// The raw byte body a call may carry instead of a JSON object.
using ByteBody = std::vector<std::uint8_t>;

// One command call of the page as the shell hands it over.
struct CommandCall {
    std::string name;
    std::variant<nlohmann::json, ByteBody> body;
    std::shared_ptr<Responder> responder;
    App* app = nullptr;
};
