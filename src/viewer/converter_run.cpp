// run_with_timeout: one document converter run, streams on the null device, polled until it ends or
// runs past its limit, when its whole process group is killed and the child reaped.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <time.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "viewer/viewer.h"
#include "viewer/viewer_testing.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The limit in force; only tests shorten it.
std::atomic<std::chrono::milliseconds::rep> time_limit_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(CONVERTER_TIME_LIMIT).count()};

// Sleeps the whole period; a signal that interrupts the sleep does not shorten it.
void sleep_poll_period() {
    timespec left{0, std::chrono::duration_cast<std::chrono::nanoseconds>(CONVERTER_POLL).count()};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Starts the converter in a process group of its own, so that a kill reaches the helpers it starts
// (soffice is a script that starts the office binary as its child).
Result<pid_t> start_converter(const ConverterCommand& command) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<std::string> texts{command.program.string()};
    texts.insert(texts.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int started = ::posix_spawn(&pid, command.program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return fail(os_error_text(started));
    return pid;
}

// Kills the converter's group and reaps the converter; the wait's result does not matter.
void kill_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

void set_converter_time_limit_for_tests(std::chrono::milliseconds limit) { time_limit_ms.store(limit.count()); }

Result<void> run_with_timeout(const ConverterCommand& command) {
    const pid_t pid = TRY(start_converter(command));
    const auto started = Clock::now();
    const std::chrono::milliseconds limit{time_limit_ms.load()};
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended < 0 && errno == EINTR) continue;
        if (ended < 0) {
            const int error_number = errno;
            kill_and_reap(pid);
            return fail(os_error_text(error_number));
        }
        if (ended == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
            return fail(CONVERTER_FAILED_TEXT);
        }
        // Exactly the limit still counts as in time.
        if (Clock::now() - started > limit) {
            kill_and_reap(pid);
            return fail(CONVERTER_TIMEOUT_TEXT);
        }
        sleep_poll_period();
    }
}
