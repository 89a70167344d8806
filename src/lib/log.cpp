// The log writer: format, rotation and the append of one line under the process-wide log lock.
#include "lib/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "lib/clock.h"
#include "lib/lock.h"

namespace {

struct LogTarget {
    std::once_flag once;
    std::filesystem::path path;
    std::atomic<bool> set{false};
};

// The target and the lock are never destroyed: detached threads (a scan, the pool's workers) may still
// log while the process ends, and a destroyed path would send their lines to a file of any name.
LogTarget& log_target() {
    static LogTarget* target = new LogTarget;
    return *target;
}

// The log lock guards the open log file from the size check to the write; it breaks like the database lock.
BreakableMutex<int>& log_lock() {
    static BreakableMutex<int>* lock = new BreakableMutex<int>;
    return *lock;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date: eras of 400 years counted from 1 March.
CivilDate civil_from_days(std::int64_t days) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146097);
    const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned shifted_month = (5 * day_of_year + 2) / 153;
    const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

// The log file, open between lines, so that a line costs a look at the path and the write instead
// of an open and a close as well. The look at the path (the one walk of its folders) is taken before
// the log lock; under the lock only the open file's size is asked. Whenever the path no longer names
// the open file (removed or replaced by someone else, moved aside by the rotation) the line opens it
// afresh, so every line lands where a writer that opened the path for each line would have put it.
// Guarded by the log lock.
struct OpenLog {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
};

OpenLog& open_log() {
    static OpenLog log;
    return log;
}

void close_log(OpenLog& log) {
    if (log.fd >= 0) ::close(log.fd);
    log.fd = -1;
}

bool reopen_log(OpenLog& log, const std::filesystem::path& path) {
    close_log(log);
    log.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    return log.fd >= 0;
}

// Notes which file the open descriptor is, and its length in `size`; answers the descriptor.
int note_open_file(OpenLog& log, std::uintmax_t& size) {
    struct stat open_file {};
    ::fstat(log.fd, &open_file);
    log.device = open_file.st_dev;
    log.inode = open_file.st_ino;
    size = static_cast<std::uintmax_t>(open_file.st_size);
    return log.fd;
}

// Moves the open file, above the limit, to app.log.1 and opens a fresh one at the path; -1 when it
// cannot be opened.
int rotate_log(OpenLog& log, const std::filesystem::path& path, std::uintmax_t& size) {
    std::filesystem::path previous = path;
    previous.replace_extension("log.1");
    ::rename(path.c_str(), previous.c_str());
    if (!reopen_log(log, path)) return -1;
    return note_open_file(log, size);
}

// The open file the line goes to, after a file above the limit was moved to app.log.1; -1 when the
// file cannot be opened (the line is then lost). `at_path` is what the path named a moment ago.
// `size` becomes the length of the file the line goes to.
int log_file_for_line(const std::filesystem::path& path, const struct stat* at_path, std::uintmax_t& size) {
    OpenLog& log = open_log();
    const bool same_file = log.fd >= 0 && at_path && at_path->st_dev == log.device && at_path->st_ino == log.inode;
    if (!same_file && !reopen_log(log, path)) return -1;
    const int fd = note_open_file(log, size);
    return size > LOG_ROTATE_ABOVE ? rotate_log(log, path, size) : fd;
}

// An entry is one line of the file, so that a reader can tell where it ends: a line feed or carriage
// return inside the message (a tool's error text of several lines) is written as the two characters
// \n or \r, everything else as it came.
void append_on_one_line(std::string& line, std::string_view message) {
    for (const char c : message) {
        if (c == '\n') line += "\\n";
        else if (c == '\r') line += "\\r";
        else line += c;
    }
}

// Appends the lines under one hold of the log lock, in as few writes as the rotation allows: each
// line lands in the file it would have landed in had it been written alone, the log lock keeping
// every other writer of this process out meanwhile.
void write_lines(std::string_view level, std::span<const std::string_view> messages) {
    LogTarget& target = log_target();
    if (!target.set.load() || messages.empty()) return;
    const std::string stamp = format_utc(now_secs());
    struct stat at_path {};
    const bool present = ::stat(target.path.c_str(), &at_path) == 0;

    auto guard = log_lock().lock();
    if (!guard) return;
    std::uintmax_t size = 0;
    int fd = log_file_for_line(target.path, present ? &at_path : nullptr, size);
    std::string pending;
    if (fd < 0) return;
    for (const std::string_view message : messages) {
        if (size > LOG_ROTATE_ABOVE) {
            write_all(fd, pending);
            pending.clear();
            fd = rotate_log(open_log(), target.path, size);
            if (fd < 0) return;
        }
        const size_t before = pending.size();
        pending += stamp;
        pending += ' ';
        pending += level;
        pending += ' ';
        append_on_one_line(pending, message);
        pending += '\n';
        size += pending.size() - before;
    }
    write_all(fd, pending);
}

}  // namespace

void set_log_path(const std::filesystem::path& path) {
    LogTarget& target = log_target();
    std::call_once(target.once, [&] {
        target.path = path;
        target.set.store(true);
    });
}

std::string format_utc(std::int64_t unix_seconds) {
    if (unix_seconds < 0) unix_seconds = 0;
    const std::int64_t days = unix_seconds / 86400;
    const std::int64_t second_of_day = unix_seconds % 86400;
    const CivilDate date = civil_from_days(days);
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(date.year),
                  date.month, date.day, static_cast<long long>(second_of_day / 3600),
                  static_cast<long long>(second_of_day % 3600 / 60), static_cast<long long>(second_of_day % 60));
    return text;
}

void log_write(std::string_view level, std::string_view message) { write_lines(level, {&message, 1}); }

void log_error(std::string_view message) { log_errors({&message, 1}); }

void log_errors(std::span<const std::string_view> messages) {
    // A standard error that cannot be written loses the lines; the caller goes on.
    std::string lines;
    for (const std::string_view message : messages) {
        lines += "[ERROR] ";
        lines += message;
        lines += '\n';
    }
    write_all(STDERR_FILENO, lines);
    write_lines(LOG_ERROR, messages);
}
