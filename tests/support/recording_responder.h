// A Responder for tests: records the one answer and lets the test wait for it from another thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/app.h"

class RecordingResponder final : public Responder {
public:
    enum class Kind { None, Json, Bytes, Error };

    void answer_json(std::string json_text) override { record(Kind::Json, std::move(json_text), {}); }
    void answer_bytes(std::vector<std::uint8_t> bytes) override { record(Kind::Bytes, {}, std::move(bytes)); }
    void answer_error(std::string text) override { record(Kind::Error, std::move(text), {}); }

    // Waits up to the timeout for the answer; false when none came.
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
        std::unique_lock hold(mutex_);
        return answered_.wait_for(hold, timeout, [this] { return kind_ != Kind::None; });
    }

    Kind kind() const { std::lock_guard hold(mutex_); return kind_; }
    std::string text() const { std::lock_guard hold(mutex_); return text_; }
    std::vector<std::uint8_t> bytes() const { std::lock_guard hold(mutex_); return bytes_; }
    int answers() const { std::lock_guard hold(mutex_); return answers_; }

private:
    void record(Kind kind, std::string text, std::vector<std::uint8_t> bytes) {
        {
            std::lock_guard hold(mutex_);
            ++answers_;
            if (kind_ != Kind::None) return;
            kind_ = kind;
            text_ = std::move(text);
            bytes_ = std::move(bytes);
        }
        answered_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable answered_;
    Kind kind_ = Kind::None;
    std::string text_;
    std::vector<std::uint8_t> bytes_;
    int answers_ = 0;
};

// Makes a call of `name` with a JSON body and a fresh recording responder.
inline CommandCall make_call(App& app, std::string name, nlohmann::json body,
                             std::shared_ptr<RecordingResponder>& responder) {
    responder = std::make_shared<RecordingResponder>();
    CommandCall call;
    call.name = std::move(name);
    call.body = std::move(body);
    call.responder = responder;
    call.app = &app;
    return call;
}
