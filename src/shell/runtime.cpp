// Building the running shell from the builder and the configuration: the data directory's instance
// lock first, then GTK, the asset server, the web context with the page scheme, then, once the loop
// runs, the windows and the setup hook.
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/log.h"
#include "shell/gobject_holder.h"
#include "shell/runtime.h"

namespace {

constexpr const char* NO_DISPLAY_TEXT = "GTK could not be initialised (is there a display?)";
constexpr const char* SETUP_FAILED_TEXT = "fatal error: the application could not start: {}";
constexpr std::string_view WEB_DATA_FOLDER = "webview";

[[noreturn]] void stop_process(const std::string& text) {
    log_error(text);
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

// Web storage and the web view's caches stay inside the application's own folders.
WebKitWebContext* web_context(const Runtime& runtime) {
    std::string data = (runtime.data_dir / WEB_DATA_FOLDER).string();
    std::string cache = (std::filesystem::path(g_get_user_cache_dir()) / runtime.context.identifier).string();
    GObjectHolder<WebKitWebsiteDataManager> data_manager(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    return webkit_web_context_new_with_website_data_manager(data_manager.get());
}

// The windows first, then the setup hook, in one step of the loop: no page command is handled
// before setup has returned, because commands are handled on this thread too.
gboolean open_windows_then_setup(gpointer data) {
    Runtime& runtime = *static_cast<Runtime*>(data);
    if (auto windows = create_windows(runtime); !windows) stop_process(fmt::format(fmt::runtime(SETUP_FAILED_TEXT), windows.error()));
    if (auto setup = runtime.builder.setup(runtime.app, runtime.data_dir); !setup)
        stop_process(fmt::format(fmt::runtime(SETUP_FAILED_TEXT), setup.error()));
    return G_SOURCE_REMOVE;
}

Result<void> prepare(Runtime& runtime) {
    runtime.scope = std::make_unique<AllowListScope>();
    for (const std::string& entry : resolve_scope(runtime.context.asset_scope, runtime.data_dir))
        TRY(runtime.scope->list.add_pattern(entry));
    // A library may hold the data directory (one linked at the home folder): the index, the log and
    // the web view's storage stay out of reach through it too.
    runtime.scope->list.keep_private(runtime.data_dir, {"thumbs", "previews"});
    runtime.assets = std::make_unique<AssetServer>();
    TRY(runtime.assets->start(runtime.scope->list));

    runtime.channel_token = TRY(new_channel_token());
    runtime.scripts =
        finish_injected_scripts(runtime.context, PAGE_ORIGIN, runtime.assets->asset_base(), runtime.channel_token);
    std::vector<std::string> hashes;
    for (const std::string& script : runtime.scripts) hashes.push_back(script_hash_source(script));
    runtime.policy = policy_text(runtime.context.policy, runtime.assets->origin(), hashes);

    runtime.events = std::make_unique<MainLoopEvents>(runtime);
    runtime.app.events = runtime.events.get();
    runtime.app.asset_scope = runtime.scope.get();
    runtime.builder.facilities.insert(runtime.builder.facilities.begin(), event_facility());

    for (const WindowConfig& window : runtime.context.windows)
        if (window.dark) g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    runtime.web_context = web_context(runtime);
    register_page_scheme(runtime);
    return {};
}

}  // namespace

Result<void> run_shell(ShellBuilder builder, ShellContext context, ShellOptions options) {
    // A launch on a data directory that a running instance uses hands over to it before it sets up
    // anything of its own (display, database, web view) and ends here with success.
    std::filesystem::path data_dir = TRY(builder.data_dir(context.identifier));
    InstanceClaim instance = TRY(claim_or_hand_over(data_dir));
    if (!instance.held) return {};

    // The desktop groups the window under the installed entry com.brelvix.tarnwick.desktop by this
    // name: the X11 WM_CLASS and the Wayland app id. GTK's start derives a capitalised class from the
    // program name, so the class is set after it.
    g_set_prgname(context.identifier.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return fail(NO_DISPLAY_TEXT);
    gdk_set_program_class(context.identifier.c_str());
    // The runtime lives until the process ends: threads of the core may still emit into it while
    // the process winds down, so it is never destroyed.
    auto* runtime = new Runtime{};
    runtime->context = std::move(context);
    runtime->builder = std::move(builder);
    runtime->options = options;
    runtime->data_dir = std::move(data_dir);
    TRY(prepare(*runtime));
    serve_later_launches(*runtime, std::move(instance.listener));
    g_idle_add_full(G_PRIORITY_HIGH, open_windows_then_setup, runtime, nullptr);
    gtk_main();
    return {};
}
