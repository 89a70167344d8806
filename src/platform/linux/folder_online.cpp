// Whether a library folder is online on Linux, looked at within a bound: an existing directory that
// answers in time, and not the bare mount point that an unmounted drive leaves behind. Linux keeps a
// mount point's folder when its file system goes (fstab and hand-made mounts, shares that did not
// mount), where macOS removes /Volumes/<name>; an empty folder there must not pass for the library,
// or its scan would find nothing and take every row of the index away.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "lib/bounded_wait.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace {

struct FolderFacts {
    bool directory = false;
    bool mount_point = false;
    bool empty = false;
};

// A folder that cannot be listed is not taken for an empty one: only a folder seen empty is.
bool is_empty_folder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return false;
    }
    bool empty = true;
    while (const dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(listing);
    return empty;
}

// Every call here may wait for as long as the folder's file system takes: only for a bounded check.
FolderFacts look_at(const fs::path& folder, bool was_mount_point) {
    FolderFacts facts;
    // A NUL would cut the path short and look at another folder.
    if (folder.empty() || folder.native().find('\0') != std::string::npos) return facts;
    struct statx own {};
    if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_TYPE | STATX_MODE, &own) != 0 || !S_ISDIR(own.stx_mode)) return facts;
    facts.directory = true;
    // The root of a mount says so itself (bind mounts included); a folder on another device than its
    // parent is one as well. ".." of the folder is its real parent, also past a link or a mount.
    const bool mount_root = (own.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (own.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    struct stat parent {};
    const bool other_device = ::stat((folder / "..").c_str(), &parent) == 0 &&
                              parent.st_dev != makedev(own.stx_dev_major, own.stx_dev_minor);
    facts.mount_point = mount_root || other_device;
    if (was_mount_point && !facts.mount_point) facts.empty = is_empty_folder(folder);
    return facts;
}

// Every look runs in a child process: a thread waiting on a FUSE file system whose daemon has taken
// the call cannot be killed, and one such thread would keep the whole process from ending when its
// window closes. A child stuck that way is left behind and ends when its file system answers; the
// thread that waits for it reads a pipe, which a signal ends. The child keeps no other descriptor, so
// nothing that watches for this process's descriptors to close (the child guard) waits for it. Only
// system calls and glibc's allocator, which fork leaves usable, run in the child. Answers the bytes
// the work wrote, or none when the child could not be made or ended without answering.
std::optional<std::string> answer_of_child(const std::function<std::string()>& work) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        constexpr int ANSWER_FD = 3;
        if (ends[1] != ANSWER_FD && ::dup2(ends[1], ANSWER_FD) != ANSWER_FD) ::_exit(1);
        ::close_range(0, ANSWER_FD - 1, 0);
        ::close_range(ANSWER_FD + 1, ~0U, 0);
        const std::string answer = work();
        size_t sent = 0;
        while (sent < answer.size()) {
            const ssize_t n = ::write(ANSWER_FD, answer.data() + sent, answer.size() - sent);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ::_exit(1);
            sent += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(ends[1]);
    if (child < 0) {
        ::close(ends[0]);
        return std::nullopt;
    }
    std::string answer;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(ends[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return answer;
}

std::optional<FolderFacts> look_in_child(const fs::path& folder, bool was_mount_point) {
    auto answer = answer_of_child([&] {
        const FolderFacts facts = look_at(folder, was_mount_point);
        return std::string{facts.directory ? '1' : '0', facts.mount_point ? '1' : '0', facts.empty ? '1' : '0'};
    });
    if (!answer || answer->size() != 3) return std::nullopt;
    return FolderFacts{.directory = (*answer)[0] == '1', .mount_point = (*answer)[1] == '1', .empty = (*answer)[2] == '1'};
}

FolderCheck judge(const std::optional<std::optional<FolderFacts>>& looked, bool was_mount_point) {
    if (!looked || !*looked || !(*looked)->directory) return {};
    const std::optional<FolderFacts>& facts = *looked;
    const bool left_behind = was_mount_point && !facts->mount_point && facts->empty;
    return FolderCheck{.online = !left_behind, .mount_point = facts->mount_point};
}

}  // namespace

std::vector<FolderCheck> check_folders(const std::vector<FolderToCheck>& folders) {
    std::vector<BoundedCheck<std::optional<FolderFacts>>> looks;
    looks.reserve(folders.size());
    for (const FolderToCheck& each : folders) {
        looks.push_back(BoundedCheck<std::optional<FolderFacts>>::start(
            each.folder.native(), [folder = each.folder, was = each.was_mount_point] { return look_in_child(folder, was); }));
    }
    // One deadline for all: a list of folders on one dead share waits once, not once per folder.
    const auto deadline = std::chrono::steady_clock::now() + FILE_SYSTEM_ANSWER_BOUND;
    std::vector<FolderCheck> checks;
    checks.reserve(folders.size());
    for (size_t i = 0; i < folders.size(); ++i) checks.push_back(judge(looks[i].wait_until(deadline), folders[i].was_mount_point));
    return checks;
}

FolderCheck check_folder(const FolderToCheck& folder) { return check_folders({folder}).front(); }

Result<fs::path> canonical_within_bound(const fs::path& path) {
    // The child answers "/<canonical path>" or the error number.
    auto resolved = run_bounded<std::optional<std::string>>(path.native(), [path] {
        return answer_of_child([&] {
            // realpath refuses a path longer than PATH_MAX with the system's text for a name too long.
            char buffer[PATH_MAX];
            if (!::realpath(path.c_str(), buffer)) return std::to_string(errno);
            return std::string(buffer);
        });
    });
    if (!resolved || !*resolved || (*resolved)->empty()) return fail(os_error_text(ETIMEDOUT));
    const std::string& answer = **resolved;
    if (answer.front() != '/') return fail(os_error_text(std::atoi(answer.c_str())));
    return fs::path(answer);
}
