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

// The log lock guards nothing but the sequence size check .. close; it breaks like the database lock.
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

void rotate_if_large(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return;
    if (static_cast<std::uintmax_t>(info.st_size) <= LOG_ROTATE_ABOVE) return;
    std::filesystem::path previous = path;
    previous.replace_extension("log.1");
    ::rename(path.c_str(), previous.c_str());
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

void log_write(std::string_view level, std::string_view message) {
    LogTarget& target = log_target();
    if (!target.set.load()) return;
    auto guard = log_lock().lock();
    if (!guard) return;

    rotate_if_large(target.path);
    std::string line = format_utc(now_secs());
    line += ' ';
    line += level;
    line += ' ';
    line += message;
    line += '\n';

    int fd = ::open(target.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    write_all(fd, line);
    ::close(fd);
}

void log_error(std::string_view message) {
    // A standard error that cannot be written loses the line; the caller goes on.
    std::string line = "[ERROR] ";
    line += message;
    line += '\n';
    write_all(STDERR_FILENO, line);
    log_write(LOG_ERROR, message);
}
