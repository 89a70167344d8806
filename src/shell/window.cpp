// The windows of the configuration: a GTK window holding a web view that loads the embedded page,
// with the shell's scripts injected first; and the hooks that let WebDriver drive it.
#include <fmt/format.h>

#include "shell/gobject_holder.h"
#include "shell/runtime.h"

namespace {

constexpr const char* AUTOMATION_NAME = "Tarnwick";

WebKitUserContentManager* content_with_scripts(const Runtime& runtime) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Only our own page gets the interface; framed documents and any other page never see it.
    std::string own_pages = std::string(PAGE_ORIGIN) + "/*";
    const char* allow_list[] = {own_pages.c_str(), nullptr};
    for (const std::string& source : runtime.scripts) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    return content;
}

// Whether a frame may show the address: the page's own scheme, the asset server, a blank document, or
// a blob our own page made (its downloads, such as the exported marks). A blob made by a library
// document carries that document's opaque origin ("blob:null/…") and is refused.
bool may_show(const Runtime& runtime, const char* uri) {
    std::string_view address = uri ? uri : "";
    const std::string own_pages = std::string(PAGE_ORIGIN) + "/";
    return address.starts_with(own_pages) || address.starts_with("blob:" + own_pages) ||
           address.starts_with(runtime.assets->asset_base()) || address == "about:blank" || address == "about:srcdoc";
}

// A document from a library may navigate itself (a link, a refresh, a change of its location) but never
// away from the asset server, and nothing opens a window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && may_show(*static_cast<const Runtime*>(data), uri))
        return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Connections the engine opens ahead of a load: the policy of a document does not govern them (a
// preconnect reaches any port it names), and our page needs none of them.
constexpr const char* SPECULATIVE_FEATURES[] = {"LinkPreconnect", "LinkPreconnectEarlyHints", "LinkDNSPrefetch",
                                                "LinkPrefetch"};

void switch_off_speculative_loads(WebKitSettings* settings) {
#if WEBKIT_CHECK_VERSION(2, 42, 0)
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize index = 0; index < webkit_feature_list_get_length(features); ++index) {
        WebKitFeature* feature = webkit_feature_list_get(features, index);
        for (const char* name : SPECULATIVE_FEATURES)
            if (g_strcmp0(webkit_feature_get_identifier(feature), name) == 0)
                webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    webkit_feature_list_unref(features);
#else
    (void)settings;
#endif
}

WebKitWebView* new_web_view(const Runtime& runtime) {
    GObjectHolder<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_javascript(settings.get(), TRUE);
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
    // Nothing leaves the machine on a document's behalf: no name lookups ahead of links, no pings of
    // hyperlink auditing, no peer connections.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    webkit_settings_set_enable_hyperlink_auditing(settings.get(), FALSE);
    webkit_settings_set_enable_dns_prefetching(settings.get(), FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    webkit_settings_set_enable_webrtc(settings.get(), FALSE);
    switch_off_speculative_loads(settings.get());
    // In automation runs the page's console goes to standard output, where the tests' logs keep it.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), runtime.options.automation);
    GObjectHolder<WebKitUserContentManager> content(content_with_scripts(runtime));
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", runtime.web_context,
                                              "user-content-manager", content.get(), "settings", settings.get(),
                                              "is-controlled-by-automation",
                                              static_cast<gboolean>(runtime.options.automation), nullptr));
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), const_cast<Runtime*>(&runtime));
    return view;
}


GdkPixbuf* default_icon(const ShellContext& context) {
    return gdk_pixbuf_new_from_data(context.default_icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, DEFAULT_ICON_SIZE,
                                    DEFAULT_ICON_SIZE, 4 * DEFAULT_ICON_SIZE, nullptr, nullptr);
}

void on_window_destroyed(GtkWidget* window, gpointer data) {
    Runtime& runtime = *static_cast<Runtime*>(data);
    std::erase_if(runtime.views, [&](const ViewRecord& record) { return GTK_WIDGET(record.window) == window; });
    if (runtime.views.empty()) gtk_main_quit();
}

GtkWindow* new_window(Runtime& runtime, const WindowConfig& config, WebKitWebView* view) {
    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    GdkGeometry geometry{};
    geometry.min_width = config.min_width;
    geometry.min_height = config.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    if (config.centred) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    GObjectHolder<GdkPixbuf> icon(default_icon(runtime.context));
    gtk_window_set_icon(window, icon.get());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // window.close() and WebDriver's closing of the window both arrive as the view's "close".
    g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), &runtime);
    return window;
}

WebKitWebView* on_automation_wants_view(WebKitAutomationSession*, gpointer data) {
    const Runtime& runtime = *static_cast<const Runtime*>(data);
    return runtime.views.empty() ? nullptr : runtime.views.front().view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    const Runtime& runtime = *static_cast<const Runtime*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, AUTOMATION_NAME);
    const SemVer& version = runtime.context.package.version;
    webkit_application_info_set_version(info, static_cast<guint64>(version.major), static_cast<guint64>(version.minor),
                                        static_cast<guint64>(version.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_wants_view), data);
}

}  // namespace

Result<void> create_windows(Runtime& runtime) {
    if (runtime.options.automation) {
        webkit_web_context_set_automation_allowed(runtime.web_context, TRUE);
        g_signal_connect(runtime.web_context, "automation-started", G_CALLBACK(on_automation_started), &runtime);
    }
    for (const WindowConfig& config : runtime.context.windows) {
        WebKitWebView* view = new_web_view(runtime);
        GtkWindow* window = new_window(runtime, config, view);
        runtime.views.push_back(ViewRecord{config.label, window, view});
        gtk_widget_show_all(GTK_WIDGET(window));
        webkit_web_view_load_uri(view, fmt::format("{}/{}", PAGE_ORIGIN, config.page).c_str());
    }
    if (runtime.views.empty()) return fail("the configuration has no window");
    return {};
}

const ViewRecord* view_record(const Runtime& runtime, WebKitWebView* view) {
    for (const ViewRecord& record : runtime.views)
        if (record.view == view) return &record;
    return nullptr;
}

bool shows_own_page(WebKitWebView* view) {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    std::string own_prefix = std::string(PAGE_ORIGIN) + "/";
    return uri && g_str_has_prefix(uri, own_prefix.c_str());
}

bool present_window(Runtime& runtime, std::string_view startup_token) {
    if (runtime.views.empty()) return false;
    GtkWindow* window = runtime.views.front().window;
    if (!startup_token.empty()) gtk_window_set_startup_id(window, std::string(startup_token).c_str());
    gtk_window_present(window);
    return true;
}
