// Opening a file for reading without following links on Linux: openat2 with RESOLVE_NO_SYMLINKS,
// and the last component alone on kernels older than 5.6.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

Result<int> open_unlinked_for_reading(const std::filesystem::path& resolved_path) {
    constexpr int FLAGS = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    open_how how{};
    how.flags = FLAGS;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, resolved_path.c_str(), &how, sizeof how);
    if (fd < 0 && errno == ENOSYS) fd = ::open(resolved_path.c_str(), FLAGS | O_NOFOLLOW);
    if (fd < 0) return fail(os_error_text(errno));
    return static_cast<int>(fd);
}
