// The child-process runner: vfork and exec with an argument vector, each child in a process group of its
// own that the guard ends with our process, standard streams to the null device, the parent's own, or
// pipes drained together with poll, and an optional time limit.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/fd.h"
#include "tools/child_guard.h"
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

// What the child puts on its standard streams: a descriptor of ours to take over, or -1 to keep the
// application's own. The captured streams' pipes stay with the caller, which keeps the read ends.
struct ChildStreams {
    Fd null_device;
    std::optional<Pipe> out_pipe, err_pipe;
    int fds[3] = {-1, -1, -1};
};

Result<int> null_device(ChildStreams& streams) {
    if (streams.null_device.get() < 0) {
        streams.null_device = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (streams.null_device.get() < 0) return fail(os_error_text(errno));
    }
    return streams.null_device.get();
}

// A captured standard input reads the null device: nothing is ever written to a child.
Result<void> wire_stream(ChildStreams& streams, int child_fd, ChildStream mode) {
    if (mode == ChildStream::Inherit) return {};
    if (mode == ChildStream::Null || child_fd == STDIN_FILENO) {
        streams.fds[child_fd] = TRY(null_device(streams));
        return {};
    }
    std::optional<Pipe>& pipe = child_fd == STDOUT_FILENO ? streams.out_pipe : streams.err_pipe;
    pipe = TRY(make_pipe());
    streams.fds[child_fd] = pipe->write_end.get();
    return {};
}

// Everything the child needs, prepared before the fork: it may then only make async-signal-safe calls.
struct SpawnPlan {
    const char* program;
    char* const* argv;
    const int* fds;
    int guard_socket;
};

// The child's side, between vfork and exec: it shares our memory, so it only makes system calls and
// writes nothing but `exec_error`. It leads a process group of its own, which the guard kills should
// our process end first, and starts with default dispositions (an ignored SIGPIPE would pass through
// exec) and an empty signal mask.
[[noreturn]] void become_child(const SpawnPlan& plan, volatile int* exec_error) {
    ::setpgid(0, 0);
    guard_group(plan.guard_socket, ::getpid());
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action {};
        if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &action) != 0) continue;
        if (action.sa_handler == SIG_IGN && sig != SIGPIPE) continue;
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        ::sigaction(sig, &defaults, nullptr);
    }
    for (int target = 0; target < 3; ++target) {
        const int fd = plan.fds[target];
        if (fd < 0) continue;
        // dup2 onto itself would keep the close-on-exec flag.
        if (fd == target) ::fcntl(fd, F_SETFD, 0);
        else ::dup2(fd, target);
    }
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::execve(plan.program, plan.argv, environ);
    *exec_error = errno;
    ::_exit(127);
}

// vfork, not fork: the child borrows our memory until its exec, so starting a tool costs the same in a
// large process as in a small one. Every signal stays blocked until the child has reset its handlers,
// which must never run on our memory in its place.
struct Spawned {
    pid_t pid;
    int exec_error;  // errno of a failed exec: the child has then ended with 127
};

Result<Spawned> spawn(const SpawnPlan& plan) {
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    volatile int exec_error = 0;
    const pid_t pid = ::vfork();
    if (pid == 0) become_child(plan, &exec_error);
    const int vfork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return fail(os_error_text(vfork_error));
    return Spawned{pid, exec_error};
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

Result<int> reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(os_error_text(errno));
    }
    return status;
}

// Waits for the child to end without reaping it, so that its process group stays valid for a kill and
// its number cannot be reused meanwhile; answers false when the deadline passed first.
Result<bool> wait_ended(pid_t pid, std::optional<Clock::time_point> deadline) {
    const int flags = WEXITED | WNOWAIT | (deadline ? WNOHANG : 0);
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) != 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (info.si_pid == pid) return true;
        if (Clock::now() >= *deadline) return false;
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
    const int guard_socket = TRY(child_guard());
    ChildStreams streams;
    TRY(wire_stream(streams, STDIN_FILENO, options.input));
    TRY(wire_stream(streams, STDOUT_FILENO, options.output));
    TRY(wire_stream(streams, STDERR_FILENO, options.error));

    const std::string program = options.program.string();
    std::vector<char*> argv = argument_vector(options, program);
    const auto [pid, exec_error] = TRY(spawn({program.c_str(), argv.data(), streams.fds, guard_socket}));

    // Our copies of the write ends go, so that the child's end of its output is seen as end of file.
    Fd out_fd = take_read_end(streams.out_pipe);
    Fd err_fd = take_read_end(streams.err_pipe);
    streams.null_device.reset();

    std::optional<Clock::time_point> deadline;
    if (options.time_limit) deadline = Clock::now() + *options.time_limit;
    ChildResult result;
    bool in_time = exec_error != 0 || drain(out_fd, err_fd, result.output, result.error_output, deadline);
    out_fd.reset();
    err_fd.reset();
    if (in_time) in_time = TRY(wait_ended(pid, deadline));
    // The group goes with its leader: the helpers it left behind, or all of it at the limit.
    ::kill(-pid, SIGKILL);
    if (!in_time) {
        TRY(wait_ended(pid, std::nullopt));
        result.end = ChildEnd::KilledAtLimit;
        result.code = SIGKILL;
    }
    release_group(guard_socket, pid);
    const int status = TRY(reap(pid));
    if (exec_error != 0) return fail(os_error_text(exec_error));
    if (in_time) record_status(result, status);
    return result;
}
