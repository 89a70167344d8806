// The mount points of the system, from the kernel's mount table of this process, read again when the
// kernel says it changed: reading it touches no file system, so it answers also while a mounted drive
// does not.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <sstream>

#include "platform/platform.h"

namespace {

// The table writes a blank, tab, line feed and backslash in a path as an octal escape ("\040").
std::string unescaped(const std::string& field) {
    std::string out;
    for (std::size_t at = 0; at < field.size(); ++at) {
        if (field[at] == '\\' && at + 3 < field.size()) {
            const std::string digits = field.substr(at + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                at += 3;
                continue;
            }
        }
        out.push_back(field[at]);
    }
    return out;
}

}  // namespace

const std::vector<std::string>& MountPoints::current() {
    if (table_.get() < 0) table_ = Fd(::open("/proc/self/mounts", O_RDONLY | O_CLOEXEC));
    if (table_.get() < 0) return points_;
    // The kernel marks the open table with POLLPRI once a mount or unmount has happened since.
    pollfd changed{table_.get(), POLLPRI, 0};
    if (read_ && (::poll(&changed, 1, 0) <= 0 || !(changed.revents & (POLLPRI | POLLERR)))) return points_;
    read_ = true;
    points_.clear();
    std::string text;
    char buffer[16384];
    ::lseek(table_.get(), 0, SEEK_SET);
    for (ssize_t got; (got = ::read(table_.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string device, point;
        if (fields >> device >> point) points_.push_back(unescaped(point));
    }
    return points_;
}
