// One running instance per data directory on Linux: an flock on <data_dir>/instance/lock, held for the
// life of the process, and a unix socket beside it on which later launches reach the holder.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/platform.h"

namespace {

constexpr const char* INSTANCE_FOLDER = "instance";
constexpr const char* LOCK_NAME = "lock";
constexpr const char* SOCKET_NAME = "socket";
constexpr int LISTEN_BACKLOG = 16;
constexpr const char* FOREIGN_FOLDER_TEXT = "the instance folder belongs to another user: ";
constexpr const char* FOREIGN_PEER_TEXT = "the instance channel answers as another user";

// The instance folder, made private to this user: created 0700, a link in its place refused, and one
// that another user owns refused, since whoever owns it could stand in for the running instance.
Result<Fd> open_instance_folder(const std::filesystem::path& data_dir, bool create) {
    const std::filesystem::path folder = data_dir / INSTANCE_FOLDER;
    if (create) {
        std::error_code error;
        std::filesystem::create_directories(data_dir, error);
        if (error) return fail(error.message() + ": " + data_dir.string());
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno) + ": " + folder.string());
    }
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return fail(os_error_text(errno) + ": " + folder.string());
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) return fail(os_error_text(errno) + ": " + folder.string());
    if (info.st_uid != ::geteuid()) return fail(FOREIGN_FOLDER_TEXT + folder.string());
    if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return fail(os_error_text(errno) + ": " + folder.string());
    return fd;
}

// The socket's address through the kernel's link to the opened folder: it names the very folder that
// was checked, and stays far below the 108 bytes an address holds however long the data directory is.
sockaddr_un socket_address(int folder) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + SOCKET_NAME;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

bool peer_is_this_user(int socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.uid == ::geteuid();
}

// Takes the lock without waiting; EWOULDBLOCK means another process holds it.
Result<bool> try_lock(int folder) {
    Fd lock(::openat(folder, LOCK_NAME, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.get() < 0) return fail(os_error_text(errno));
    for (;;) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return false;
        return fail(os_error_text(errno));
    }
    lock.release();  // kept open, and so held, until the process ends
    return true;
}

// Only the lock's holder gets here, so a socket file still there is one that a holder which has ended
// left behind, and it is replaced.
Result<Fd> listen_beside(int folder) {
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.get() < 0) return fail(os_error_text(errno));
    if (::unlinkat(folder, SOCKET_NAME, 0) != 0 && errno != ENOENT) return fail(os_error_text(errno));
    const sockaddr_un address = socket_address(folder);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return fail(os_error_text(errno));
    if (::fchmodat(folder, SOCKET_NAME, 0600, 0) != 0) return fail(os_error_text(errno));
    if (::listen(listener.get(), LISTEN_BACKLOG) != 0) return fail(os_error_text(errno));
    return listener;
}

}  // namespace

Result<InstanceClaim> claim_instance(const std::filesystem::path& data_dir) {
    Fd folder = TRY(open_instance_folder(data_dir, true));
    InstanceClaim claim;
    claim.held = TRY(try_lock(folder.get()));
    if (claim.held) claim.listener = TRY(listen_beside(folder.get()));
    return claim;
}

Result<Fd> connect_to_instance(const std::filesystem::path& data_dir) {
    Fd folder = TRY(open_instance_folder(data_dir, false));
    Fd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connection.get() < 0) return fail(os_error_text(errno));
    const sockaddr_un address = socket_address(folder.get());
    int connected;
    do {
        connected = ::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0) return fail(os_error_text(errno));
    if (!peer_is_this_user(connection.get())) return fail(FOREIGN_PEER_TEXT);
    return connection;
}

Result<std::optional<Fd>> accept_instance_peer(int listener) {
    for (;;) {
        Fd peer(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (peer.get() < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Fd>{};
            return fail(os_error_text(errno));
        }
        if (peer_is_this_user(peer.get())) return std::optional<Fd>(std::move(peer));
        // Another user's connection is closed unread; the next one in the queue is taken.
    }
}
