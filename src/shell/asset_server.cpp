// The asset protocol: a loopback HTTP server (libsoup 3) on its own thread, serving files of the
// allow-list under a per-process secret. The server thread never touches a file: every check, open
// and read runs on a file worker of the request's lane (its allowed folder or mounted drive) while the
// message waits paused, so a named pipe, a slow or an unplugged drive holds up only its own answers.
// Media elements cannot play from a custom scheme, which is why this is HTTP at all. Only the user
// who runs the server is answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <libsoup/soup.h>

#include <fmt/format.h>

#include <future>
#include <thread>
#include <unordered_set>

#include "platform/platform.h"
#include "shell/asset_answer.h"
#include "shell/asset_server.h"
#include "shell/file_workers.h"

namespace {

constexpr std::size_t SECRET_BYTES = 24;
// One chunk in flight per answer: a client that stops reading holds no more than this.
constexpr std::size_t CHUNK_BYTES = 256 * 1024;
constexpr std::string_view OTHER_USER_TEXT = "forbidden: these files are served only to the user who runs Tarnwick\n";
constexpr const char* LISTEN_FAILED_TEXT = "the asset protocol could not listen on 127.0.0.1: {}";

void refuse(SoupServerMessage* message, guint status) { soup_server_message_set_status(message, status, nullptr); }

struct Exchange;

}  // namespace

struct AssetServer::State {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::unique_ptr<FileWorkers> workers;
    std::thread thread;
    std::string secret;
    std::string host;  // "127.0.0.1:<port>"
    std::string policy;  // of every document answer
    int port = 0;
    const AssetAllowList* allow_list = nullptr;
    // Server thread only:
    bool stopping = false;
    MountPoints mounts;
    std::unordered_set<Exchange*> exchanges;
};

namespace {

enum class Job { Plan, Read };

// One request and its answer while it is in flight. The server thread owns it; a worker touches only
// `answer`, `cursor` and `chunk`, and only while `job` is set, during which the server thread leaves
// them alone. It goes when the message has finished and no job is out.
struct Exchange {
    AssetServer::State* state;
    SoupServerMessage* message;  // a reference of our own
    AssetRequest request;
    std::string lane;  // its allowed folder or mounted drive: its file work waits only behind that lane's
    AssetAnswer answer;
    BodyCursor cursor;
    Result<std::string> chunk;
    std::optional<Job> job;
    bool paused = false;
    bool finished = false;

    Exchange(AssetServer::State* owner, SoupServerMessage* held)
        : state(owner), message(SOUP_SERVER_MESSAGE(g_object_ref(held))) {
        state->exchanges.insert(this);
    }
    ~Exchange() {
        state->exchanges.erase(this);
        g_signal_handlers_disconnect_by_data(message, this);
        g_object_unref(message);
    }
    void pause() {
        if (!std::exchange(paused, true)) soup_server_message_pause(message);
    }
    void unpause() {
        if (std::exchange(paused, false)) soup_server_message_unpause(message);
    }
};

void settle(Exchange* exchange) {
    if (exchange->finished && !exchange->job) delete exchange;
}

gboolean on_job_done(gpointer data);

// A failure of our own (memory ran out) must not end the process from a worker: a plan becomes a
// 500 answer, a read breaks the answer off.
void do_job(Exchange& exchange) {
    bool plan = *exchange.job == Job::Plan;
    try {
        if (plan) exchange.answer = plan_answer(*exchange.state->allow_list, exchange.request, exchange.state->policy);
        else exchange.chunk = next_chunk(exchange.answer, exchange.cursor, CHUNK_BYTES);
    } catch (const std::exception& error) {
        if (plan) exchange.answer = AssetAnswer{};
        else exchange.chunk = fail(error.what());
    }
}

// Runs on a worker: the file work of one step, then back to the server thread, always through the
// server's loop (invoking could run the answer on this worker while the server thread is stopping).
void run_job(Exchange* exchange) {
    do_job(*exchange);
    GSource* back = g_idle_source_new();
    g_source_set_callback(back, on_job_done, exchange, nullptr);
    g_source_attach(back, exchange->state->context);
    g_source_unref(back);
}

void start_job(Exchange* exchange, Job job) {
    exchange->pause();
    if (!exchange->state->workers) return;  // stopping: the exchange goes with the rest
    exchange->job = job;
    exchange->state->workers->submit(exchange->lane, [exchange] { run_job(exchange); });
}

// A body that cannot be finished as promised: the connection goes, so the client sees a broken
// transfer and can never take the next answer on it for the rest of this one.
void break_off(Exchange* exchange) {
    exchange->job = Job::Read;  // keeps the exchange alive should taking the connection finish the message
    GIOStream* connection = soup_server_message_steal_connection(exchange->message);
    exchange->job.reset();
    exchange->finished = true;
    if (connection) {
        g_io_stream_close(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
}

void append_chunk(SoupMessageBody* body, std::string chunk) {
    auto* bytes = new std::string(std::move(chunk));
    GBytes* data = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                              [](gpointer text) { delete static_cast<std::string*>(text); }, bytes);
    soup_message_body_append_bytes(body, data);
    g_bytes_unref(data);
}

void send_head(Exchange* exchange) {
    SoupServerMessage* message = exchange->message;
    const AssetAnswer& answer = exchange->answer;
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    for (const auto& [name, value] : answer.headers) soup_message_headers_replace(headers, name.c_str(), value.c_str());
    soup_message_headers_set_content_length(headers, answer.content_length);
    soup_server_message_set_status(message, answer.status, nullptr);
    SoupMessageBody* body = soup_server_message_get_response_body(message);
    soup_message_body_set_accumulate(body, FALSE);
    if (body_sent(answer, exchange->cursor)) soup_message_body_complete(body);
}

void on_read(Exchange* exchange) {
    if (!exchange->chunk) return break_off(exchange);
    SoupMessageBody* body = soup_server_message_get_response_body(exchange->message);
    append_chunk(body, std::move(*exchange->chunk));
    if (body_sent(exchange->answer, exchange->cursor)) soup_message_body_complete(body);
    exchange->unpause();
}

gboolean on_job_done(gpointer data) {
    auto* exchange = static_cast<Exchange*>(data);
    Job job = *exchange->job;
    exchange->job.reset();
    if (exchange->finished || exchange->state->stopping) {
        settle(exchange);
        return G_SOURCE_REMOVE;
    }
    if (job == Job::Read) {
        on_read(exchange);
    } else {
        send_head(exchange);
        if (body_sent(exchange->answer, exchange->cursor)) exchange->unpause();
        else start_job(exchange, Job::Read);
    }
    settle(exchange);
    return G_SOURCE_REMOVE;
}

void on_wrote_chunk(SoupServerMessage*, gpointer data) {
    auto* exchange = static_cast<Exchange*>(data);
    if (!exchange->job && !body_sent(exchange->answer, exchange->cursor)) start_job(exchange, Job::Read);
}

void on_finished(SoupServerMessage*, gpointer data) {
    auto* exchange = static_cast<Exchange*>(data);
    exchange->finished = true;
    settle(exchange);
}

std::optional<Ipv4Endpoint> endpoint(GSocketAddress* address) {
    sockaddr_in native{};
    if (!address || g_socket_address_get_family(address) != G_SOCKET_FAMILY_IPV4 ||
        !g_socket_address_to_native(address, &native, sizeof native, nullptr))
        return std::nullopt;
    return Ipv4Endpoint{ntohl(native.sin_addr.s_addr), ntohs(native.sin_port)};
}

// Whether the far end of the request's connection is a socket of our own user: a URL that leaked (its
// secret with it) is worth nothing to another user of the machine.
bool from_own_user(SoupServerMessage* message) {
    auto peer = endpoint(soup_server_message_get_remote_address(message));
    auto local = endpoint(soup_server_message_get_local_address(message));
    if (!peer || !local) return false;
    auto user = tcp_peer_user(*peer, *local);
    return user && *user == ::geteuid();
}

void refuse_other_user(SoupServerMessage* message) {
    soup_server_message_set_status(message, 403, nullptr);
    soup_server_message_set_response(message, "text/plain; charset=utf-8", SOUP_MEMORY_STATIC, OTHER_USER_TEXT.data(),
                                     OTHER_USER_TEXT.size());
}

std::optional<std::string> header(SoupServerMessage* message, const char* name) {
    const char* value = soup_message_headers_get_one(soup_server_message_get_request_headers(message), name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// The local path the URL names, when the secret and the host let it through; the allow-list is
// asked on the worker, since resolving links touches the disk.
std::optional<std::string> requested_path(const AssetServer::State& state, SoupServerMessage* message) {
    auto host = header(message, "Host");
    if (!host || state.host != *host) return std::nullopt;
    // The server hands over the path already percent-decoded, so the asset form ("%2Fa%2Fb") and the
    // tree form ("%2Fa/b") arrive as the same text; ".." that came encoded is resolved by the allow-list.
    std::string_view path = g_uri_get_path(soup_server_message_get_uri(message));
    std::string prefix = "/" + state.secret + "/";
    if (path.size() < prefix.size() || CRYPTO_memcmp(path.data(), prefix.data(), prefix.size()) != 0) return std::nullopt;
    return std::string(path.substr(prefix.size()));
}

// The lane of a request: the deeper of the allowed folder that holds it and the mount point it lies
// below, so that a drive mounted inside a library holds up only its own requests, not the rest of the
// library. Neither looks at a disk.
std::string lane_of(AssetServer::State& state, const std::string& path) {
    std::string lane = state.allow_list->entry_holding(path);
    auto lexical = normalise_absolute(path);
    if (!lexical) return lane;
    const std::string& text = lexical->native();
    for (const std::string& point : state.mounts.current()) {
        bool below = point == "/" || text == point || (text.starts_with(point) && text[point.size()] == '/');
        if (below && point.size() > lane.size()) lane = point;
    }
    return lane;
}

void on_request(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer data) {
    auto& state = *static_cast<AssetServer::State*>(data);
    // Every answer says its type is final: a library file is never taken for a script or a page.
    soup_message_headers_replace(soup_server_message_get_response_headers(message), "X-Content-Type-Options", "nosniff");
    if (!from_own_user(message)) return refuse_other_user(message);
    const char* method = soup_server_message_get_method(message);
    bool head = g_strcmp0(method, "HEAD") == 0;
    if (!head && g_strcmp0(method, "GET") != 0) return refuse(message, 405);
    auto path = requested_path(state, message);
    if (!path) return refuse(message, 403);

    auto* exchange = new Exchange(&state, message);
    exchange->request = AssetRequest{*path, header(message, "Range"), header(message, "If-Range"), head};
    exchange->lane = lane_of(state, *path);
    g_signal_connect(message, "wrote-chunk", G_CALLBACK(on_wrote_chunk), exchange);
    g_signal_connect(message, "finished", G_CALLBACK(on_finished), exchange);
    start_job(exchange, Job::Plan);
}

void drain(GMainContext* context) {
    while (g_main_context_iteration(context, FALSE)) {
    }
}

// After the loop: no new job can start, the running ones finish, and their answers find the server
// stopping and only let go of their exchanges; the ones whose clients are still connected go last.
void stop_serving(AssetServer::State& state, SoupServer* server) {
    state.stopping = true;
    state.workers.reset();
    drain(state.context);
    g_object_unref(server);
    drain(state.context);
    std::vector<Exchange*> left(state.exchanges.begin(), state.exchanges.end());
    for (Exchange* exchange : left) delete exchange;
}

// Runs on the server thread: listens, reports the port (or the failure), then serves until quit.
void serve(AssetServer::State& state, std::promise<Result<int>>& ready) {
    g_main_context_push_thread_default(state.context);
    SoupServer* server = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server, nullptr, on_request, &state, nullptr);
    GError* error = nullptr;
    // A few workers per allowed folder: one stuck on a hung drive keeps only that folder's requests
    // waiting, and 400 of them cost no more threads than four.
    state.workers = std::make_unique<FileWorkers>();
    if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
        ready.set_value(fail(fmt::format(fmt::runtime(LISTEN_FAILED_TEXT), error->message)));
        g_error_free(error);
    } else {
        GSList* uris = soup_server_get_uris(server);
        int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        state.port = port;
        state.host = fmt::format("127.0.0.1:{}", port);
        state.policy = document_policy(fmt::format("http://{}/{}/", state.host, state.secret));
        ready.set_value(port);
        g_main_loop_run(state.loop);
    }
    stop_serving(state, server);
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
    state_->secret = random_hex(SECRET_BYTES);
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
