// The asset protocol: a loopback HTTP server (libsoup 3) on its own thread, serving files of the
// allow-list under a per-process secret, streamed in chunks, with byte ranges (several as multipart). Media elements cannot
// play from a custom scheme, which is why this is HTTP at all.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libsoup/soup.h>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "platform/platform.h"
#include "shell/asset_server.h"
#include "shell/byte_ranges.h"

namespace {

constexpr std::size_t SECRET_BYTES = 24;
constexpr std::size_t CHUNK_BYTES = 256 * 1024;
// Several ranges are gathered into one multipart answer only up to these limits.
constexpr std::size_t MULTIPART_MAX_RANGES = 64;
constexpr std::int64_t MULTIPART_MAX_BYTES = 8 * 1024 * 1024;
constexpr const char* LISTEN_FAILED_TEXT = "the asset protocol could not listen on 127.0.0.1: {}";

std::string random_secret() {
    unsigned char bytes[SECRET_BYTES];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the asset secret");
    std::string out;
    for (unsigned char byte : bytes) out += fmt::format("{:02x}", byte);
    return out;
}

std::string mime_type_of(const std::string& path) {
    gboolean uncertain = FALSE;
    g_autofree char* type = g_content_type_guess(path.c_str(), nullptr, 0, &uncertain);
    g_autofree char* mime = type ? g_content_type_get_mime_type(type) : nullptr;
    return mime ? mime : "application/octet-stream";
}

// One streamed answer: the open file and what is left to send of its span.
struct Transfer {
    int fd = -1;
    std::int64_t next = 0;
    std::int64_t end = 0;  // inclusive
    ~Transfer() {
        if (fd >= 0) ::close(fd);
    }
};

// Appends the next chunk, or completes the body when the span is sent or the file fails to read
// (a drive unplugged mid-answer ends the answer short; the client sees a broken transfer).
void append_next_chunk(SoupServerMessage* message, Transfer& transfer) {
    SoupMessageBody* body = soup_server_message_get_response_body(message);
    if (transfer.next > transfer.end) return soup_message_body_complete(body);
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(CHUNK_BYTES, transfer.end - transfer.next + 1));
    auto* buffer = static_cast<char*>(g_malloc(want));
    ssize_t got = ::pread(transfer.fd, buffer, want, transfer.next);
    if (got <= 0) {
        g_free(buffer);
        return soup_message_body_complete(body);
    }
    transfer.next += got;
    soup_message_body_append_take(body, reinterpret_cast<guchar*>(buffer), static_cast<gsize>(got));
}

void on_wrote_chunk(SoupServerMessage* message, gpointer data) { append_next_chunk(message, *static_cast<Transfer*>(data)); }

void refuse(SoupServerMessage* message, guint status) { soup_server_message_set_status(message, status, nullptr); }

}  // namespace

struct AssetServer::State {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    std::string secret;
    std::string host;  // "127.0.0.1:<port>"
    int port = 0;
    const AssetAllowList* allow_list = nullptr;
};

namespace {

// The file named by the request, when the secret, the host and the allow-list all let it through.
std::optional<std::string> requested_file(const AssetServer::State& state, SoupServerMessage* message) {
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
    const char* host = soup_message_headers_get_one(headers, "Host");
    if (!host || state.host != host) return std::nullopt;
    // The server hands over the path already percent-decoded, so the asset form ("%2Fa%2Fb") and the
    // tree form ("%2Fa/b") arrive as the same text; ".." that came encoded is resolved by the allow-list.
    std::string_view path = g_uri_get_path(soup_server_message_get_uri(message));
    std::string prefix = "/" + state.secret + "/";
    if (path.size() < prefix.size() || CRYPTO_memcmp(path.data(), prefix.data(), prefix.size()) != 0) return std::nullopt;
    auto file = state.allow_list->checked(std::string(path.substr(prefix.size())));
    if (!file) return std::nullopt;
    return file->string();
}

// Several ranges as multipart/byteranges, read at once: only small answers are built this way.
// Fails when the file cannot be read (the caller then answers the covering span instead).
std::optional<std::string> multipart_body(int fd, const std::vector<Span>& spans, std::int64_t size,
                                          const std::string& type, const std::string& boundary) {
    std::string body;
    for (const Span& span : spans) {
        body += fmt::format("--{}\r\nContent-Type: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n", boundary, type,
                            span.start, span.end, size);
        std::string part(static_cast<std::size_t>(span.end - span.start + 1), '\0');
        if (::pread(fd, part.data(), part.size(), span.start) != static_cast<ssize_t>(part.size())) return std::nullopt;
        body += part + "\r\n";
    }
    return body + fmt::format("--{}--\r\n", boundary);
}

bool answer_multipart(SoupServerMessage* message, int fd, const std::vector<Span>& spans, std::int64_t size,
                      const std::string& type) {
    std::int64_t total = 0;
    for (const Span& span : spans) total += span.end - span.start + 1;
    if (spans.size() > MULTIPART_MAX_RANGES || total > MULTIPART_MAX_BYTES) return false;
    std::string boundary = random_secret();
    auto body = multipart_body(fd, spans, size, type, boundary);
    if (!body) return false;
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    soup_message_headers_replace(headers, "Content-Type", fmt::format("multipart/byteranges; boundary={}", boundary).c_str());
    soup_server_message_set_status(message, 206, nullptr);
    SoupMessageBody* response = soup_server_message_get_response_body(message);
    if (g_strcmp0(soup_server_message_get_method(message), "HEAD") != 0)
        soup_message_body_append(response, SOUP_MEMORY_COPY, body->data(), body->size());
    soup_message_body_complete(response);
    return true;
}

// One span (or the whole file), streamed chunk by chunk from the open file.
void answer_span(SoupServerMessage* message, std::unique_ptr<Transfer> transfer, Span span, bool partial,
                 std::int64_t size, const std::string& type) {
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    soup_message_headers_set_content_type(headers, type.c_str(), nullptr);
    soup_message_headers_set_content_length(headers, span.end - span.start + 1);
    if (partial) soup_message_headers_set_content_range(headers, span.start, span.end, size);
    soup_server_message_set_status(message, partial ? 206 : 200, nullptr);

    SoupMessageBody* body = soup_server_message_get_response_body(message);
    soup_message_body_set_accumulate(body, FALSE);
    if (g_strcmp0(soup_server_message_get_method(message), "HEAD") == 0 || size == 0)
        return soup_message_body_complete(body);
    transfer->next = span.start;
    transfer->end = span.end;
    Transfer* kept = transfer.release();
    g_signal_connect(message, "wrote-chunk", G_CALLBACK(on_wrote_chunk), kept);
    g_signal_connect_swapped(message, "finished", G_CALLBACK(+[](Transfer* done) { delete done; }), kept);
    append_next_chunk(message, *kept);
}

void serve_file(SoupServerMessage* message, const std::string& file) {
    auto transfer = std::make_unique<Transfer>();
    // Opened through its folder when the path is longer than the system takes.
    if (auto reachable = reach(file)) transfer->fd = ::open(reachable->path().c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (transfer->fd < 0 || ::fstat(transfer->fd, &info) != 0 || !S_ISREG(info.st_mode)) return refuse(message, 404);

    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    SoupMessageHeaders* request_headers = soup_server_message_get_request_headers(message);
    std::int64_t size = info.st_size;
    RangeAnswer range = parse_range(soup_message_headers_get_one(request_headers, "Range"), size);
    soup_message_headers_replace(headers, "Accept-Ranges", "bytes");
    if (range.kind == RangeKind::Unsatisfiable) {
        soup_message_headers_replace(headers, "Content-Range", fmt::format("bytes */{}", size).c_str());
        return refuse(message, 416);
    }
    std::string type = mime_type_of(file);
    if (range.kind == RangeKind::Whole) return answer_span(message, std::move(transfer), {0, size - 1}, false, size, type);
    if (range.spans.size() > 1 && answer_multipart(message, transfer->fd, range.spans, size, type)) return;
    // A single range, or several too many or too large to gather: the one span that covers them.
    answer_span(message, std::move(transfer), covering_span(range.spans), true, size, type);
}

void on_request(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer data) {
    const auto& state = *static_cast<const AssetServer::State*>(data);
    const char* method = soup_server_message_get_method(message);
    if (g_strcmp0(method, "GET") != 0 && g_strcmp0(method, "HEAD") != 0) return refuse(message, 405);
    auto file = requested_file(state, message);
    if (!file) return refuse(message, 403);
    serve_file(message, *file);
}

// Runs on the server thread: listens, reports the port (or the failure), then serves until quit.
void serve(AssetServer::State& state, std::promise<Result<int>>& ready) {
    g_main_context_push_thread_default(state.context);
    SoupServer* server = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server, nullptr, on_request, &state, nullptr);
    GError* error = nullptr;
    if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
        ready.set_value(fail(fmt::format(fmt::runtime(LISTEN_FAILED_TEXT), error->message)));
        g_error_free(error);
    } else {
        GSList* uris = soup_server_get_uris(server);
        int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        state.port = port;
        state.host = fmt::format("127.0.0.1:{}", port);
        ready.set_value(port);
        g_main_loop_run(state.loop);
    }
    g_object_unref(server);
    g_main_context_pop_thread_default(state.context);
}

}  // namespace

AssetServer::AssetServer() = default;

AssetServer::~AssetServer() {
    if (!state_) return;
    if (state_->thread.joinable()) {
        g_main_loop_quit(state_->loop);
        state_->thread.join();
    }
    g_main_loop_unref(state_->loop);
    g_main_context_unref(state_->context);
}

Result<void> AssetServer::start(const AssetAllowList& allow_list) {
    state_ = std::make_unique<State>();
    state_->context = g_main_context_new();
    state_->loop = g_main_loop_new(state_->context, FALSE);
    state_->secret = random_secret();
    state_->allow_list = &allow_list;
    std::promise<Result<int>> ready;
    auto port = ready.get_future();
    state_->thread = std::thread([this, &ready] { serve(*state_, ready); });
    Result<int> listening = port.get();
    if (!listening) {
        state_->thread.join();
        return fail(listening.error());
    }
    return {};
}

std::string AssetServer::origin() const { return fmt::format("http://{}", state_->host); }

std::string AssetServer::asset_base() const { return fmt::format("{}/{}/", origin(), state_->secret); }

Result<void> AllowListScope::allow_directory(const std::filesystem::path& folder) {
    return list.add_pattern((folder / "**").string());
}
