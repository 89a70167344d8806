// The child-process runner: posix_spawn with an argument vector, standard streams to the null device,
// the parent's own, or pipes drained together with poll, and an optional time limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>


#include "lib/fd.h"
#include "tools/tools.h"

extern char** environ;

namespace {

struct Pipe {
    Fd read_end;
    Fd write_end;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The spawn attributes and file actions, destroyed together.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Wires one standard stream of the child. A captured stream's pipe stays with the caller, which keeps
// the read end and closes the write end once the child has started.
Result<void> wire_stream(SpawnSetup& setup, int child_fd, ChildStream mode, std::optional<Pipe>& pipe) {
    switch (mode) {
    case ChildStream::Inherit:
        return {};
    case ChildStream::Null: {
        const int flags = child_fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
        const int rc = posix_spawn_file_actions_addopen(&setup.actions, child_fd, "/dev/null", flags, 0);
        if (rc != 0) return fail(os_error_text(rc));
        return {};
    }
    case ChildStream::Capture: {
        if (child_fd == STDIN_FILENO) return wire_stream(setup, child_fd, ChildStream::Null, pipe);
        pipe = TRY(make_pipe());
        // dup2 clears close-on-exec on the child's copy; the originals close at exec.
        const int rc = posix_spawn_file_actions_adddup2(&setup.actions, pipe->write_end.get(), child_fd);
        if (rc != 0) return fail(os_error_text(rc));
        return {};
    }
    }
    return {};
}

// The child starts with default dispositions and an empty signal mask, whatever our threads block or
// ignore (an ignored SIGPIPE would otherwise be inherited through exec).
Result<void> set_signals(SpawnSetup& setup, bool own_group) {
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&setup.attr, 0);
    }
    posix_spawnattr_setsigmask(&setup.attr, &empty);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    const int rc = posix_spawnattr_setflags(&setup.attr, flags);
    if (rc != 0) return fail(os_error_text(rc));
    return {};
}

using Clock = std::chrono::steady_clock;

// Reads both pipes until each reaches its end, or until the deadline; answers false when the deadline
// passed first.
bool drain(Fd& out_fd, Fd& err_fd, std::string& out, std::string& err, std::optional<Clock::time_point> deadline) {
    char buffer[65536];
    while (out_fd.get() >= 0 || err_fd.get() >= 0) {
        pollfd fds[2];
        Fd* owners[2];
        std::string* sinks[2];
        nfds_t count = 0;
        for (auto [fd, sink] : {std::pair{&out_fd, &out}, std::pair{&err_fd, &err}}) {
            if (fd->get() < 0) continue;
            fds[count] = {fd->get(), POLLIN, 0};
            owners[count] = fd;
            sinks[count++] = sink;
        }
        int timeout = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return false;
            timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        const int ready = ::poll(fds, count, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return true;  // nothing more can be read; the wait still reports the child's end
        if (ready == 0) continue;    // the deadline is checked at the top
        for (nfds_t i = 0; i < count; ++i) {
            if (!fds[i].revents) continue;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) sinks[i]->append(buffer, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR) owners[i]->reset();
        }
    }
    return true;
}

Result<int> wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(os_error_text(errno));
    }
    return status;
}

// Waits for the child to end without reaping it (so that its process group stays valid for a kill);
// answers false when the deadline passed first.
Result<bool> wait_until(pid_t pid, Clock::time_point deadline) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (info.si_pid == pid) return true;
        if (Clock::now() >= deadline) return false;
        ::usleep(10000);
    }
}

void record_status(ChildResult& result, int status) {
    if (WIFEXITED(status)) {
        result.end = ChildEnd::Exited;
        result.code = WEXITSTATUS(status);
    } else {
        result.end = ChildEnd::Signaled;
        result.code = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
}

Fd take_read_end(std::optional<Pipe>& pipe) {
    if (!pipe) return Fd();
    pipe->write_end.reset();
    return std::move(pipe->read_end);
}

std::vector<char*> argument_vector(const ChildOptions& options, const std::string& program) {
    std::vector<char*> argv;
    argv.reserve(options.args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

Result<ChildResult> run_child(const ChildOptions& options) {
    SpawnSetup setup;
    std::optional<Pipe> in_pipe, out_pipe, err_pipe;
    TRY(wire_stream(setup, STDIN_FILENO, options.input, in_pipe));
    TRY(wire_stream(setup, STDOUT_FILENO, options.output, out_pipe));
    TRY(wire_stream(setup, STDERR_FILENO, options.error, err_pipe));
    TRY(set_signals(setup, options.time_limit.has_value()));

    const std::string program = options.program.string();
    std::vector<char*> argv = argument_vector(options, program);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0) return fail(os_error_text(rc));

    // Our copies of the write ends go, so that the child's end of its output is seen as end of file.
    Fd out_fd = take_read_end(out_pipe);
    Fd err_fd = take_read_end(err_pipe);

    std::optional<Clock::time_point> deadline;
    if (options.time_limit) deadline = Clock::now() + *options.time_limit;
    ChildResult result;
    bool in_time = drain(out_fd, err_fd, result.output, result.error_output, deadline);
    out_fd.reset();
    err_fd.reset();
    if (in_time && deadline) in_time = TRY(wait_until(pid, *deadline));
    if (!in_time) {
        ::kill(-pid, SIGKILL);
        result.end = ChildEnd::KilledAtLimit;
        result.code = SIGKILL;
    }
    const int status = TRY(wait_for(pid));
    if (in_time) record_status(result, status);
    return result;
}
