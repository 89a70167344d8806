// Paths longer than the system takes (PATH_MAX): a short form through /proc for the file's folder,
// opened piece by piece, and link resolution one name at a time from opened folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/fd.h"
#include "platform/linux/path_pieces.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

constexpr int MAX_LINKS = 40;  // as the kernel allows on one lookup

// Opens a folder of any path length, each piece in the folder before it.
Result<Fd> open_folder(std::string_view folder) {
    const std::vector<std::string> pieces = TRY(path_pieces(folder.empty() ? "." : folder));
    Fd opened;
    for (const std::string& piece : pieces) {
        const int fd = ::openat(opened.get() < 0 ? AT_FDCWD : opened.get(), piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return fail(os_error_text(errno));
        opened = Fd(fd);
    }
    return opened;
}

std::vector<std::string> names_of(std::string_view path) {
    std::vector<std::string> names;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        if (slash != 0) names.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return names;
}

Result<std::string> read_link(int folder, const std::string& name) {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (length < 0) return fail(os_error_text(errno));
    target.resize(static_cast<std::size_t>(length));
    return target;
}

}  // namespace

Result<std::vector<std::string>> path_pieces(std::string_view path) {
    std::vector<std::string> pieces;
    std::size_t at = 0;
    while (at < path.size()) {
        std::size_t length = path.size() - at;
        if (length >= PATH_MAX) {
            const std::size_t cut = path.rfind('/', at + PATH_MAX - 1);
            if (cut == std::string_view::npos || cut <= at) return fail(os_error_text(ENAMETOOLONG));
            length = cut - at;
        }
        pieces.emplace_back(path.substr(at, length));
        at += length;
        while (at < path.size() && path[at] == '/') ++at;
    }
    return pieces;
}

ReachablePath::ReachablePath(ReachablePath&& other) noexcept
    : path_(std::move(other.path_)), folder_(std::exchange(other.folder_, -1)) {}

ReachablePath& ReachablePath::operator=(ReachablePath&& other) noexcept {
    if (folder_ >= 0) ::close(folder_);
    path_ = std::move(other.path_);
    folder_ = std::exchange(other.folder_, -1);
    return *this;
}

ReachablePath::~ReachablePath() {
    if (folder_ >= 0) ::close(folder_);
}

Result<ReachablePath> reach(const fs::path& path) {
    ReachablePath reachable;
    if (path.native().size() < PATH_MAX) {
        reachable.path_ = path;
        return reachable;
    }
    Fd folder = TRY(open_folder(path.parent_path().native()));
    // /proc/<pid>, not /proc/self: a child process that is handed the path reads it as ours.
    reachable.path_ = fmt::format("/proc/{}/fd/{}/{}", ::getpid(), folder.get(), path.filename().native());
    reachable.folder_ = folder.release();
    return reachable;
}

Result<fs::path> resolve_links(const fs::path& absolute) {
    std::vector<std::string> pending = names_of(absolute.native());
    std::reverse(pending.begin(), pending.end());  // the next name is at the back
    std::vector<std::string> resolved;
    Fd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return fail(os_error_text(errno));
    bool missing = false;  // from here on, names are taken as written
    int links = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            if (!resolved.empty()) resolved.pop_back();
            // Every name resolved so far is a real folder, so its parent on disk is the one before it.
            if (!missing) folder = Fd(::openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!missing && folder.get() < 0) return fail(os_error_text(errno));
            continue;
        }
        struct stat info {};
        if (missing || ::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (!missing && errno != ENOENT && errno != ENOTDIR) return fail(os_error_text(errno));
            missing = true;
            resolved.push_back(name);
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            if (++links > MAX_LINKS) return fail(os_error_text(ELOOP));
            const std::string target = TRY(read_link(folder.get(), name));
            std::vector<std::string> inner = names_of(target);
            pending.insert(pending.end(), inner.rbegin(), inner.rend());
            if (target.starts_with('/')) {
                resolved.clear();
                folder = Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (folder.get() < 0) return fail(os_error_text(errno));
            }
            continue;
        }
        resolved.push_back(name);
        if (!S_ISDIR(info.st_mode)) {
            missing = !pending.empty();  // names below a file are taken as written
            continue;
        }
        folder = Fd(::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.get() < 0) return fail(os_error_text(errno));
    }
    std::string out;
    for (const std::string& name : resolved) out += "/" + name;
    return fs::path(out.empty() ? "/" : out);
}
