// The page scheme: the embedded page files served from memory (the HTML with the content security
// policy header) and, under CHANNEL_PREFIX, the command channel's POST requests.
#include <fmt/format.h>

#include "lib/bounded_json.h"
#include "shell/gobject_holder.h"
#include "shell/runtime.h"

namespace {

constexpr const char* BAD_BODY_TEXT = "invalid arguments for command {}: {}";
constexpr std::string_view NOT_FOUND_TEXT = "not found";
constexpr std::string_view OCTET_STREAM = "application/octet-stream";

std::string_view content_type_of(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
        {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},   {".json", "application/json"},
        {".png", "image/png"},  {".svg", "image/svg+xml"},  {".ico", "image/x-icon"}, {".woff2", "font/woff2"},
    };
    for (const auto& [suffix, type] : TYPES)
        if (path.ends_with(suffix)) return type;
    return OCTET_STREAM;
}

std::string read_body(WebKitURISchemeRequest* request) {
    GObjectHolder<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
    std::string body;
    if (!stream) return body;
    char buffer[65536];
    gssize count;
    while ((count = g_input_stream_read(stream.get(), buffer, sizeof buffer, nullptr, nullptr)) > 0)
        body.append(buffer, static_cast<std::size_t>(count));
    return body;
}

std::string request_header(WebKitURISchemeRequest* request, const char* name) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
    return value ? value : "";
}

// The call's arguments: raw bytes for an octet-stream body, else one JSON value (an empty body
// counts as no arguments). A value that is no object is handed on as it is: it has no members, so
// every argument taken from it is missing. A name's escaped bytes come back as the page got them
// (names.h). Fails with the JSON reader's text, also for a value nested too deep to be handled safely.
Result<std::variant<nlohmann::json, ByteBody>> parse_body(std::string_view name, const std::string& content_type,
                                                          const std::string& body) {
    if (content_type.starts_with(OCTET_STREAM)) return ByteBody(body.begin(), body.end());
    if (body.empty()) return nlohmann::json::object();
    auto args = parse_bounded_json(body);
    if (!args) return fail(fmt::format(fmt::runtime(BAD_BODY_TEXT), name, args.error()));
    return std::move(*args);
}

// The command name of a channel path, percent-decoded; a NUL in it stays, so the not-found text
// names the command as called. Undecodable escapes leave the name as it came.
std::string command_name(std::string_view escaped) {
    std::string text(escaped);
    g_autoptr(GBytes) bytes = g_uri_unescape_bytes(text.c_str(), -1, nullptr, nullptr);
    if (!bytes) return text;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    return std::string(data ? data : "", size);
}

void serve_command(Runtime& runtime, WebKitURISchemeRequest* request, std::string_view path) {
    if (g_strcmp0(webkit_uri_scheme_request_get_http_method(request), "POST") != 0)
        return finish_request(request, 405, "text/plain", "method not allowed");
    // A call from any other origin (a framed document, a page of another scheme) is refused before
    // it can run anything.
    std::string origin = request_header(request, "Origin");
    if (!origin.empty() && origin != PAGE_ORIGIN) return finish_request(request, 403, "text/plain", "forbidden");

    std::string name = command_name(path.substr(CHANNEL_PREFIX.size()));
    auto responder = scheme_responder(request, name);
    if (name.empty()) return responder->answer_error(runtime.builder.not_found_text(name));

    auto body = parse_body(name, request_header(request, "Content-Type"), read_body(request));
    if (!body) return responder->answer_error(body.error());
    route_command(runtime, std::move(name), std::move(*body), std::move(responder),
                  webkit_uri_scheme_request_get_web_view(request));
}

void serve_page_file(Runtime& runtime, WebKitURISchemeRequest* request, const std::string& path) {
    auto bytes = embedded_file(runtime.context.embedded_files, path);
    if (!bytes) return finish_request(request, 404, "text/plain", std::string(NOT_FOUND_TEXT));
    std::vector<std::pair<std::string, std::string>> headers = {{"X-Content-Type-Options", "nosniff"}};
    std::string_view type = content_type_of(path);
    if (type == "text/html") headers.emplace_back("Content-Security-Policy", runtime.policy);
    finish_request(request, 200, type, std::string(*bytes), headers);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
    Runtime& runtime = *static_cast<Runtime*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string own_prefix = std::string(PAGE_ORIGIN) + "/";
    if (!uri || !path || !g_str_has_prefix(uri, own_prefix.c_str()))
        return finish_request(request, 404, "text/plain", std::string(NOT_FOUND_TEXT));
    std::string_view request_path = path;
    if (request_path.starts_with(CHANNEL_PREFIX)) return serve_command(runtime, request, request_path);
    serve_page_file(runtime, request, path);
}

}  // namespace

void register_page_scheme(Runtime& runtime) {
    std::string scheme(PAGE_SCHEME);
    webkit_web_context_register_uri_scheme(runtime.web_context, scheme.c_str(), on_page_request, &runtime, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(runtime.web_context);
    // Secure, so the page is a secure context; CORS-enabled, so fetch may reach the channel at all.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}
