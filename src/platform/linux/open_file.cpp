// Opening a file for reading without following links on Linux: openat2 with RESOLVE_NO_SYMLINKS (the
// last name alone on kernels older than 5.6), a path longer than PATH_MAX piece by piece.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "lib/fd.h"
#include "platform/linux/path_pieces.h"
#include "platform/platform.h"

namespace {

int open_through_no_link(int folder, const std::string& path, int flags) {
    open_how how{};
    how.flags = static_cast<unsigned>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd = ::syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how);
    if (fd < 0 && errno == ENOSYS) fd = ::openat(folder, path.c_str(), flags | O_NOFOLLOW);
    return static_cast<int>(fd);
}

}  // namespace

Result<int> open_unlinked_for_reading(const std::filesystem::path& resolved_path) {
    constexpr int FLAGS = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    const std::vector<std::string> pieces = TRY(path_pieces(resolved_path.native()));
    if (pieces.empty()) return fail(os_error_text(ENOENT));
    Fd folder;
    int at = AT_FDCWD;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        folder = Fd(open_through_no_link(at, pieces[i], O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() < 0) return fail(os_error_text(errno));
        at = folder.get();
    }
    const int fd = open_through_no_link(at, pieces.back(), FLAGS);
    if (fd < 0) return fail(os_error_text(errno));
    return fd;
}
