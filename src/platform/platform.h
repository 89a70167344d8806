// The per-platform facilities the core needs: where the data directory lives, opening a file with its
// default application, showing a file in the desktop's file manager, opening a file for reading that
// was reached through no link, reaching files whose paths are longer than the system takes, the
// allocator's settings, the lock that keeps one running instance per data directory, whether a library
// folder is online, and the user at the far end of a loopback connection. One folder per platform below.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fd.h"
#include "lib/result.h"

// The per-user application-data directory for the bundle identifier (not created here).
Result<std::filesystem::path> app_data_dir(std::string_view bundle_id);

// Starts the desktop's opener on the path and does not wait for it; the child is reaped when it ends.
// Fails when the opener cannot be started, with the system's text, and with the system's text for a
// name too long when the path is longer than any program can open.
Result<void> open_path(const std::filesystem::path& path);

// Shows the file selected in the file manager; with no file manager to ask, opens its folder instead.
Result<void> reveal_path(const std::filesystem::path& canonical_path);

// Opens an existing file read-only without waiting on it (a named pipe or a device answers at once)
// and refuses the open when any part of the path is a symbolic link, so the file opened is the one a
// check of that resolved path allowed. A path longer than PATH_MAX is opened piece by piece under the
// same rule. Answers the descriptor, which the caller closes; fails with the system's text.
Result<int> open_unlinked_for_reading(const std::filesystem::path& resolved_path);

// Sets the allocator up for a process that runs for long and frees large buffers on many threads:
// large blocks are handed back to the system as they are freed. Called once, at start-up.
void tune_allocator();

// Hands the free memory that the allocator still keeps back to the system; called after each pass of
// a scan, whose buffers are freed by then.
void return_free_memory();

// The operating system's message for an errno value with the error number: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// A path of any length, as one the system takes: the path itself when it is short enough, else the
// file's name below the kernel's link to its folder (/proc/<pid>/fd/<n>/<name>), the folder opened
// piece by piece, so that every link on the way is followed as the system would follow it. The short
// form names the same file for this process and its children while the object lives; it must not be
// used after that, when the descriptor's number may name another folder.
class ReachablePath {
public:
    ReachablePath() = default;
    ReachablePath(ReachablePath&& other) noexcept;
    ReachablePath& operator=(ReachablePath&& other) noexcept;
    ReachablePath(const ReachablePath&) = delete;
    ReachablePath& operator=(const ReachablePath&) = delete;
    ~ReachablePath();

    const std::filesystem::path& path() const { return path_; }

private:
    friend Result<ReachablePath> reach(const std::filesystem::path& path);
    std::filesystem::path path_;
    int folder_ = -1;
};

// Fails with the system's text when a folder on the way cannot be opened; nothing stays open then.
Result<ReachablePath> reach(const std::filesystem::path& path);

// The absolute path with every link resolved and every "." and ".." removed, of any length, each name
// looked up in its opened folder. From the first name that does not exist on, the rest is added as
// written, ".." taking off the last name (as std::filesystem::weakly_canonical does). Fails with the
// system's text on any other failure, or on too many links.
Result<std::filesystem::path> resolve_links(const std::filesystem::path& absolute);

// One running instance per data directory. The first launch holds an exclusive lock on a file in the
// folder `instance` of the data directory while it runs (the system drops it when the process ends,
// however it ends) and listens on a local socket beside it, in a folder only this user can enter; a
// later launch finds the lock held and reaches the holder there. Both descriptors are close-on-exec, so
// no child process keeps them.
struct InstanceClaim {
    bool held = false;  // this process holds the lock: it is the running instance
    Fd listener;        // when held: the channel's listening socket, non-blocking
};

// Creates the data directory and its instance folder when missing, then takes the lock if no one
// holds it. Fails with the system's text when the folder cannot be made private or the lock or the
// socket cannot be set up; nothing is held then.
Result<InstanceClaim> claim_instance(const std::filesystem::path& data_dir);

// Connects to the holder's channel. Fails when no one listens (the holder is starting or has ended)
// or when the process that listens runs as another user.
Result<Fd> connect_to_instance(const std::filesystem::path& data_dir);

// One waiting connection of the channel, non-blocking, from a process of this user; nothing when none
// waits. Connections of other users are closed unread. Fails with the system's text when a connection
// waits but cannot be taken (no descriptor is left), so that the caller pauses instead of being woken
// again at once.
Result<std::optional<Fd>> accept_instance_peer(int listener);

// A library folder to look at, with what its last scan found: whether it was a mount point then (the
// root of a file system of its own, another one than its parent folder's).
struct FolderToCheck {
    std::filesystem::path folder;
    bool was_mount_point = false;
};

struct FolderCheck {
    // The folder is there to be read: an existing directory (links followed) that answered within
    // FILE_SYSTEM_ANSWER_BOUND, and not the empty folder that an unmounted drive leaves behind where it
    // was mounted (a folder that was a mount point at its last scan and now is empty on its parent's
    // file system). Whatever fails or does not answer counts as offline.
    bool online = false;
    // The folder is a mount point now; false when it did not answer.
    bool mount_point = false;
};

// Whether each folder is online, in the order given. The folders are looked at all at once, each in
// a child process of its own (a call held by a FUSE file system cannot be killed, and must not keep
// this process from ending), and the answer comes when all have answered or the bound has passed,
// whichever is first; a folder whose earlier look still hangs counts as offline at once and is not looked at
// again until that look returns. The one rule for every reader of a library's `online`.
std::vector<FolderCheck> check_folders(const std::vector<FolderToCheck>& folders);
FolderCheck check_folder(const FolderToCheck& folder);

// The absolute path with every link resolved, looked up under the same bound and in a child process
// the same way: fails with the system's text, and with its text for a timed-out call when the file
// system has not answered in time.
Result<std::filesystem::path> canonical_within_bound(const std::filesystem::path& path);

// One end of a TCP connection over IPv4: the address and port in host byte order.
struct Ipv4Endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
};

// The user who owns the socket at the far end of a TCP connection that this process accepted: the
// socket of this machine whose own end is `peer` and whose far end is `local`, matched on all four
// values. Fails when no such socket is open on this machine (the peer is elsewhere, or gone).
Result<std::uint32_t> tcp_peer_user(Ipv4Endpoint peer, Ipv4Endpoint local);

// The folders where file systems are mounted, as absolute paths, from the system's mount table, kept
// current: the table is read again only once the system has said that it changed. Looks at no mounted
// file system, so a drive that does not answer holds it up no more than any other. One thread's own.
class MountPoints {
public:
    const std::vector<std::string>& current();

private:
    Fd table_;
    bool read_ = false;
    std::vector<std::string> points_;
};
