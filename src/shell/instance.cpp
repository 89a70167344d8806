// One running instance per data directory. A launch that finds the data directory's lock held asks the
// holder, over the channel beside the lock, to present its window, and ends once it has answered; the
// holder answers such requests from the main loop. The lock decides whatever session bus each launch
// has: two launches on one data directory share the index and the page's storage even when they
// sit on different buses, and two data directories on one bus are two separate instances.
#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "lib/log.h"
#include "platform/platform.h"
#include "shell/runtime.h"

namespace {

// The one request: "present", a blank and the launch's startup token when it has one, a line feed.
constexpr std::string_view PRESENT_REQUEST = "present";
constexpr std::string_view PRESENTED_ANSWER = "presented\n";
// A request is a word and a token; anything longer is no request of ours.
constexpr std::size_t REQUEST_LIMIT = 512;
constexpr std::size_t TOKEN_LIMIT = 256;
// A peer that sends no whole request in this time is dropped, and only so many are heard at once, so
// that no peer holds the main loop or its descriptors.
constexpr guint PEER_TIMEOUT_MS = 5000;
constexpr std::size_t PEER_LIMIT = 8;
// With no descriptor left for a waiting peer, the listener rests this long rather than wake the loop
// again at once.
constexpr guint LISTEN_PAUSE_MS = 1000;
// How long a launch waits for the holder: a holder that is still starting answers once its main loop
// runs, one that is ending lets the lock go, and the launch then takes it.
constexpr auto HAND_OVER_TIME = std::chrono::seconds(20);
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(100);
constexpr const char* NO_ANSWER_TEXT = "another instance holds the data directory {} and did not answer";
constexpr const char* UNGUARDED_TEXT = "the instance lock could not be taken, starting without it: {}";

using Clock = std::chrono::steady_clock;

// The desktop's token of this launch (Wayland's activation token, X11's startup id), which lets the
// running window take the focus in its place.
std::string startup_token() {
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"})
        if (const char* value = std::getenv(name); value && *value) return value;
    return {};
}

// Tokens are short printable ASCII without blanks; anything else is not passed on to GTK.
bool plain_token(std::string_view token) {
    if (token.empty() || token.size() > TOKEN_LIMIT) return false;
    for (char c : token)
        if (c <= ' ' || c > '~') return false;
    return true;
}

bool send_all(int socket, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Whether the holder took the request: false when no one listens, when the holder ended without an
// answer, or when `deadline` passed first.
bool holder_presented(const std::filesystem::path& data_dir, std::string_view token, Clock::time_point deadline) {
    Result<Fd> connection = connect_to_instance(data_dir);
    if (!connection) return false;
    std::string request(PRESENT_REQUEST);
    if (plain_token(token)) request += " " + std::string(token);
    if (!send_all(connection->get(), request + "\n")) return false;
    std::string answer;
    while (answer.size() < PRESENTED_ANSWER.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd waiting{connection->get(), POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[32];
        const ssize_t got = ::recv(connection->get(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    return answer.starts_with(PRESENTED_ANSWER);
}

// --- the holder's side, all on the main thread

struct LaunchPeer {
    Fd socket;
    std::string received;
    guint watch = 0;
    guint timeout = 0;
};

struct LaunchChannel {
    Runtime* runtime = nullptr;
    Fd listener;
    std::vector<std::unique_ptr<LaunchPeer>> peers;
};

LaunchChannel& channel() {
    static LaunchChannel* instance = new LaunchChannel;  // lives with the process, as the runtime does
    return *instance;
}

// Removes the peer's sources that are still attached and closes its socket.
void drop_peer(LaunchPeer* peer) {
    if (peer->watch) g_source_remove(peer->watch);
    if (peer->timeout) g_source_remove(peer->timeout);
    std::erase_if(channel().peers, [&](const std::unique_ptr<LaunchPeer>& held) { return held.get() == peer; });
}

// Presents the window for a request; anything else, and a request while no window is left (the
// application is ending), goes unanswered, so a launch that asked tries the lock again.
void answer_request(LaunchPeer& peer, std::string_view line) {
    const std::size_t blank = line.find(' ');
    const std::string_view word = line.substr(0, blank);
    const std::string_view token = blank == std::string_view::npos ? std::string_view{} : line.substr(blank + 1);
    if (word != PRESENT_REQUEST) return;
    if (!present_window(*channel().runtime, plain_token(token) ? token : std::string_view{})) return;
    (void)send_all(peer.socket.get(), PRESENTED_ANSWER);
}

gboolean on_peer_readable(gint, GIOCondition, gpointer data) {
    auto* peer = static_cast<LaunchPeer*>(data);
    char buffer[256];
    for (;;) {
        const ssize_t got = ::recv(peer->socket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
        if (got > 0) peer->received.append(buffer, static_cast<std::size_t>(got));
        const std::size_t end = peer->received.find('\n');
        if (end != std::string::npos) answer_request(*peer, std::string_view(peer->received).substr(0, end));
        if (got <= 0 || end != std::string::npos || peer->received.size() > REQUEST_LIMIT) break;
    }
    peer->watch = 0;  // this source goes by the G_SOURCE_REMOVE below
    drop_peer(peer);
    return G_SOURCE_REMOVE;
}

gboolean on_peer_timeout(gpointer data) {
    auto* peer = static_cast<LaunchPeer*>(data);
    peer->timeout = 0;
    drop_peer(peer);
    return G_SOURCE_REMOVE;
}

gboolean on_launch_waiting(gint, GIOCondition, gpointer);

gboolean resume_listening(gpointer) {
    g_unix_fd_add(channel().listener.get(), G_IO_IN, on_launch_waiting, nullptr);
    return G_SOURCE_REMOVE;
}

gboolean on_launch_waiting(gint listener, GIOCondition, gpointer) {
    for (;;) {
        Result<std::optional<Fd>> taken = accept_instance_peer(listener);
        if (!taken) {
            g_timeout_add(LISTEN_PAUSE_MS, resume_listening, nullptr);
            return G_SOURCE_REMOVE;
        }
        if (!*taken) return G_SOURCE_CONTINUE;
        if (channel().peers.size() >= PEER_LIMIT) continue;  // closed unheard
        auto peer = std::make_unique<LaunchPeer>();
        peer->socket = std::move(**taken);
        peer->watch = g_unix_fd_add(peer->socket.get(), G_IO_IN, on_peer_readable, peer.get());
        peer->timeout = g_timeout_add(PEER_TIMEOUT_MS, on_peer_timeout, peer.get());
        channel().peers.push_back(std::move(peer));
    }
}

}  // namespace

Result<InstanceClaim> claim_or_hand_over(const std::filesystem::path& data_dir) {
    const Clock::time_point deadline = Clock::now() + HAND_OVER_TIME;
    const std::string token = startup_token();
    for (;;) {
        Result<InstanceClaim> claim = claim_instance(data_dir);
        if (!claim) {
            // The data directory itself is at fault (it cannot be made, say): setup reports that.
            log_error(fmt::format(fmt::runtime(UNGUARDED_TEXT), claim.error()));
            InstanceClaim unguarded;
            unguarded.held = true;
            return unguarded;
        }
        if (claim->held || holder_presented(data_dir, token, deadline)) return claim;
        if (Clock::now() >= deadline) return fail(fmt::format(fmt::runtime(NO_ANSWER_TEXT), data_dir.string()));
        std::this_thread::sleep_for(RETRY_PAUSE);
    }
}

void serve_later_launches(Runtime& runtime, Fd listener) {
    if (listener.get() < 0) return;
    LaunchChannel& state = channel();
    state.runtime = &runtime;
    state.listener = std::move(listener);
    resume_listening(nullptr);
}
