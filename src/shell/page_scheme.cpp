// The page scheme: the embedded page files served from memory (the HTML with the content security
// policy header) and, under CHANNEL_PREFIX, the command channel's POST requests, answered only when
// they carry the token of the main frame's core script.
#include <fmt/format.h>

#include "lib/bounded_json.h"
#include "shell/gobject_holder.h"
#include "shell/runtime.h"

namespace {

constexpr const char* BAD_BODY_TEXT = "invalid arguments for command {}: {}";
constexpr std::string_view NOT_FOUND_TEXT = "not found";
constexpr std::string_view OCTET_STREAM = "application/octet-stream";
constexpr std::string_view FORBIDDEN_TEXT = "forbidden";
constexpr const char* TOKEN_HEADER = "X-Tarnwick-Token";
constexpr const char* ARGS_HEADER = "X-Tarnwick-Args";
// Far more than any command's arguments (a few paths), so a text this long is a mistake.
constexpr std::size_t ARGS_MAX_ENCODED_BYTES = 16 << 20;
constexpr const char* ARGS_TOO_LONG_TEXT = "arguments longer than 16 MiB";
constexpr const char* ARGS_NOT_ENCODED_TEXT = "arguments not percent-encoded";

std::string_view content_type_of(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
        {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},   {".json", "application/json"},
        {".png", "image/png"},  {".svg", "image/svg+xml"},  {".ico", "image/x-icon"}, {".woff2", "font/woff2"},
    };
    for (const auto& [suffix, type] : TYPES)
        if (path.ends_with(suffix)) return type;
    return OCTET_STREAM;
}

std::string request_header(WebKitURISchemeRequest* request, const char* name) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
    return value ? value : "";
}

// The call's arguments, from the arguments header's percent-encoded text: raw bytes when the call
// says it sends an octet stream, else one JSON value (no text counts as no arguments). A value that
// is no object is handed on as it is: it has no members, so every argument taken from it is missing.
// A name's escaped bytes come back as the page got them (names.h). Fails with the reader's text, also
// for a text too long or a value nested too deep to be handled safely.
Result<std::variant<nlohmann::json, ByteBody>> parse_args(std::string_view name, const std::string& content_type,
                                                          const std::string& encoded) {
    auto failed = [name](std::string_view why) { return fail(fmt::format(fmt::runtime(BAD_BODY_TEXT), name, why)); };
    if (encoded.size() > ARGS_MAX_ENCODED_BYTES) return failed(ARGS_TOO_LONG_TEXT);
    g_autoptr(GBytes) decoded = g_uri_unescape_bytes(encoded.c_str(), static_cast<gssize>(encoded.size()), nullptr, nullptr);
    if (!decoded) return failed(ARGS_NOT_ENCODED_TEXT);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(decoded, &size));
    std::string text(data ? data : "", size);
    if (content_type.starts_with(OCTET_STREAM)) return ByteBody(text.begin(), text.end());
    if (text.empty()) return nlohmann::json::object();
    auto args = parse_bounded_json(text);
    if (!args) return failed(args.error());
    return std::move(*args);
}

// Whether a request comes from the application's own page: only the main frame's core script holds
// the token (a frame, a page it navigates to, an image or a form cannot send it), and the Origin, when
// the request names one, must be the page's own as a second wall.
bool from_own_page(const Runtime& runtime, WebKitURISchemeRequest* request) {
    if (!channel_token_matches(runtime.channel_token, request_header(request, TOKEN_HEADER))) return false;
    std::string origin = request_header(request, "Origin");
    return origin.empty() || origin == PAGE_ORIGIN;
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

// A refused call is answered before anything of it is looked at; its body is never read, by any
// call, since the engine cannot hand some bodies (a Blob) to this process without crashing it.
void serve_command(Runtime& runtime, WebKitURISchemeRequest* request, std::string_view path) {
    if (!from_own_page(runtime, request)) return finish_request(request, 403, "text/plain", std::string(FORBIDDEN_TEXT));
    if (g_strcmp0(webkit_uri_scheme_request_get_http_method(request), "POST") != 0)
        return finish_request(request, 405, "text/plain", "method not allowed");

    std::string name = command_name(path.substr(CHANNEL_PREFIX.size()));
    auto responder = scheme_responder(request, name);
    if (name.empty()) return responder->answer_error(runtime.builder.not_found_text(name));

    auto args = parse_args(name, request_header(request, "Content-Type"), request_header(request, ARGS_HEADER));
    if (!args) return responder->answer_error(args.error());
    route_command(runtime, std::move(name), std::move(*args), std::move(responder),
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
