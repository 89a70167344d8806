// The guard that ends the tools' processes with ours, however ours ends: a small process forked once
// that holds one end of a socket pair. Every child runs in a process group of its own and names it to
// the guard before its program starts; when our process ends (a kill included), the kernel closes our
// end, the guard reads the end of the stream and kills every group still named, helpers and all.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <mutex>

#include "tools/child_guard.h"

namespace {

constexpr std::size_t GUARDED_GROUPS = 4096;  // far above the children that run at once
constexpr int GUARD_FD = 3;

struct GuardMessage {
    std::int32_t op;  // 1: a group starts, 0: it has ended
    std::int32_t group;
};

// The guard's life. It is forked from a process that may run many threads, so it makes only
// async-signal-safe calls and allocates nothing.
[[noreturn]] void guard_loop() {
    pid_t groups[GUARDED_GROUPS];
    std::size_t count = 0;
    for (;;) {
        GuardMessage message;
        const ssize_t got = ::recv(GUARD_FD, &message, sizeof message, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got != static_cast<ssize_t>(sizeof message)) break;  // our process has ended
        if (message.op == 1 && count < GUARDED_GROUPS) {
            groups[count++] = message.group;
            continue;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (groups[i] != message.group) continue;
            groups[i] = groups[--count];
            break;
        }
    }
    for (std::size_t i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
    ::_exit(0);
}

// In the forked guard: keeps its end of the socket as GUARD_FD and closes everything else, since an
// inherited copy of our end (or of another child's pipe) would keep a stream from ever ending. Its own
// group keeps the terminal's signals for our group away from it; "/" keeps it from holding a mount.
[[noreturn]] void become_guard(int socket) {
    if (socket != GUARD_FD) ::dup2(socket, GUARD_FD);
    ::close_range(0, GUARD_FD - 1, 0);
    ::close_range(GUARD_FD + 1, ~0U, 0);
    ::setpgid(0, 0);
    if (::chdir("/") != 0) {
        // Staying in the working folder only keeps it busy.
    }
    guard_loop();
}

struct Guard {
    std::mutex mutex;
    int socket = -1;
};

// Never destroyed: children are started and ended by threads that may run while the process ends.
Guard& guard() {
    static Guard* instance = new Guard;
    return *instance;
}

}  // namespace

Result<int> child_guard() {
    Guard& g = guard();
    std::lock_guard hold(g.mutex);
    if (g.socket >= 0) return g.socket;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return fail(os_error_text(errno));
    const pid_t pid = ::fork();
    if (pid == 0) become_guard(ends[1]);
    const int fork_error = errno;
    ::close(ends[1]);
    if (pid < 0) {
        ::close(ends[0]);
        return fail(os_error_text(fork_error));
    }
    g.socket = ends[0];
    return g.socket;
}

void start_child_guard() { (void)child_guard(); }

void guard_group(int guard_socket, pid_t group) {
    const GuardMessage message{1, group};
    // A guard that has gone cannot be told; the child then runs unguarded, as it would without one.
    (void)::send(guard_socket, &message, sizeof message, MSG_NOSIGNAL);
}

void release_group(int guard_socket, pid_t group) {
    const GuardMessage message{0, group};
    (void)::send(guard_socket, &message, sizeof message, MSG_NOSIGNAL);
}
