// The running shell (module-private): the builder that run_app fills, the process-wide runtime
// record the GTK callbacks reach, and the functions the shell's files offer one another.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/app.h"
#include "platform/platform.h"
#include "shell/asset_server.h"
#include "shell/shell.h"

// The scheme of the page and of the command channel, and the host under which both are served.
inline constexpr std::string_view PAGE_SCHEME = "tarnwick";
inline constexpr std::string_view PAGE_ORIGIN = "tarnwick://localhost";
inline constexpr std::string_view CHANNEL_PREFIX = "/__cmd/";

struct Runtime;

// One call of a built-in command, after its permission check.
struct BuiltinCall {
    std::string name;  // full name, "plugin:dialog|open"
    nlohmann::json args;
    std::shared_ptr<Responder> responder;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
};

using BuiltinHandler = void (*)(Runtime& runtime, BuiltinCall call);

// A facility of built-in commands ("event", "dialog", "opener").
struct Facility {
    std::string name;
    std::map<std::string, BuiltinHandler> commands;
};

struct ShellBuilder {
    std::vector<Facility> facilities;
    std::function<Result<std::filesystem::path>(std::string_view identifier)> data_dir;
    std::function<Result<void>(App& app, const std::filesystem::path& data_dir)> setup;
    std::function<bool(CommandCall call)> commands;
    std::function<std::string(std::string_view name)> not_found_text;
};

struct ShellOptions {
    bool automation = false;
};

// A web view of the shell and the window that holds it.
struct ViewRecord {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
};

class MainLoopEvents;

// Everything the shell's callbacks reach; one per process, created and used on the main thread
// (the event sink, the allow-list and the asset server are safe from any thread).
struct Runtime {
    ShellContext context;
    ShellBuilder builder;
    ShellOptions options;
    std::filesystem::path data_dir;
    App app;
    std::unique_ptr<MainLoopEvents> events;
    std::unique_ptr<AllowListScope> scope;
    std::unique_ptr<AssetServer> assets;
    std::string policy;
    std::string channel_token;  // held by the main frame's core script only; see page_scheme.cpp
    std::vector<std::string> scripts;
    WebKitWebContext* web_context = nullptr;
    std::vector<ViewRecord> views;
};

// Builds the shell from the builder and the context and runs the event loop until the last window
// closes; returns at once when another instance holds the data directory and has taken this launch
// over. Fails, before the loop runs, with the reason the shell could not start.
Result<void> run_shell(ShellBuilder builder, ShellContext context, ShellOptions options);

// --- events.cpp
// The event sink: events queue up from any thread and reach every web view in order on the main thread.
class MainLoopEvents : public EventSink {
public:
    explicit MainLoopEvents(Runtime& runtime) : runtime_(runtime) {}
    void emit(std::string_view event, std::string json_payload) override;
    // Only to the web views of the window labelled `target`.
    void emit_to(std::string_view target, std::string_view event, std::string json_payload);

private:
    struct Pending {
        std::string target;  // empty: every web view
        std::string event;
        std::string payload;
    };
    static gboolean deliver_pending(gpointer self);
    void queue(Pending pending);

    Runtime& runtime_;
    std::mutex mutex_;
    std::vector<Pending> pending_;
    bool scheduled_ = false;
};
Facility event_facility();

// --- page_scheme.cpp
void register_page_scheme(Runtime& runtime);

// --- channel.cpp
// Takes one command call of a web view and answers it once through `responder`.
void route_command(Runtime& runtime, std::string name, std::variant<nlohmann::json, ByteBody> body,
                   std::shared_ptr<Responder> responder, WebKitWebView* view);
// A responder over a pending request of the page scheme: answered once, from any thread.
std::shared_ptr<Responder> scheme_responder(WebKitURISchemeRequest* request, std::string name);
// Finishes a scheme request now (main thread) with a status, a content type and a body.
void finish_request(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::string body,
                    const std::vector<std::pair<std::string, std::string>>& headers = {});

// --- automation_hooks.cpp
// Runs one of the shell's test-only commands when started with --automation; false for any other name.
bool run_automation_hook(Runtime& runtime, std::string_view name, const std::variant<nlohmann::json, ByteBody>& body,
                         const std::shared_ptr<Responder>& responder);

// --- instance.cpp
// Takes the data directory's instance lock, or hands this launch over to the process that holds it:
// answers held = false once that process has presented its window. Fails when the holder never
// answers. A lock that cannot be set up at all (the data directory cannot be made) counts as held, and
// setup then reports what is wrong with the folder.
Result<InstanceClaim> claim_or_hand_over(const std::filesystem::path& data_dir);
// Answers, from the main loop, the later launches that reach the lock's channel.
void serve_later_launches(Runtime& runtime, Fd listener);

// --- window.cpp
Result<void> create_windows(Runtime& runtime);
// Brings the main window to the front, passing on the launch's startup token (empty: none); false when
// no window is left.
bool present_window(Runtime& runtime, std::string_view startup_token);
const ViewRecord* view_record(const Runtime& runtime, WebKitWebView* view);
bool shows_own_page(WebKitWebView* view);

// --- dialog.cpp, opener.cpp
Facility dialog_facility();
Facility opener_facility();

// The answer of a built-in command that succeeded with no value.
inline void answer_null(Responder& responder) { responder.answer_json("null"); }
