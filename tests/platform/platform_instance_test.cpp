// The instance lock of a data directory: one holder at a time, taken over when the holder has died
// however it died, a channel only this user reaches, and a folder that stays private.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <string>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace {

// Forks a process that claims `data_dir` and holds it until killed; answers its pid once it holds.
pid_t holder_process(const std::filesystem::path& data_dir) {
    int ready[2];
    if (::pipe(ready) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        Result<InstanceClaim> claim = claim_instance(data_dir);
        const char held = claim && claim->held ? '1' : '0';
        if (::write(ready[1], &held, 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char held = 0;
    if (::read(ready[0], &held, 1) != 1 || held != '1') std::abort();
    ::close(ready[0]);
    return pid;
}

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

TEST(InstanceLock, OneHolderAtATimeAndADeadHoldersLockIsTakenOver) {
    TempDir temp;
    const std::filesystem::path data_dir = temp / "data" / "com.brelvix.tarnwick";
    const pid_t holder = holder_process(data_dir);
    Result<InstanceClaim> while_held = claim_instance(data_dir);
    ASSERT_TRUE(while_held) << while_held.error();
    EXPECT_FALSE(while_held->held);
    EXPECT_LT(while_held->listener.get(), 0);

    // SIGKILL leaves the lock file and the socket behind; neither stops the next holder.
    kill_and_reap(holder);
    Result<InstanceClaim> after_death = claim_instance(data_dir);
    ASSERT_TRUE(after_death) << after_death.error();
    EXPECT_TRUE(after_death->held);
    Result<Fd> connection = connect_to_instance(data_dir);
    ASSERT_TRUE(connection) << connection.error();
    Result<std::optional<Fd>> peer = accept_instance_peer(after_death->listener.get());
    ASSERT_TRUE(peer && peer->has_value());
    Result<std::optional<Fd>> none = accept_instance_peer(after_death->listener.get());
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());  // nothing else waits

    // A second claim in the holding process itself is refused as well.
    Result<InstanceClaim> again = claim_instance(data_dir);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->held);
}

TEST(InstanceLock, TheFolderIsMadePrivateAndAForeignOneIsRefused) {
    struct Case {
        const char* name;
        void (*arrange)(const std::filesystem::path& folder);
        bool claimed;
        bool needs_root = false;  // to give a folder to another user
    };
    const Case cases[] = {
        {"missing", [](const std::filesystem::path&) {}, true},
        {"open to everyone", [](const std::filesystem::path& folder) {
             std::filesystem::create_directories(folder);
             ::chmod(folder.c_str(), 0777);
         }, true},
        {"a link to another folder", [](const std::filesystem::path& folder) {
             std::filesystem::create_directories(folder.parent_path() / "elsewhere");
             std::filesystem::create_directory_symlink(folder.parent_path() / "elsewhere", folder);
         }, false},
        {"a file", [](const std::filesystem::path& folder) {
             write_file(folder, "not a folder");
         }, false},
        {"owned by another user", [](const std::filesystem::path& folder) {
             std::filesystem::create_directories(folder);
             ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
         }, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;
        TempDir temp;
        const std::filesystem::path data_dir = temp / "com.brelvix.tarnwick";
        std::filesystem::create_directories(data_dir);
        c.arrange(data_dir / "instance");
        Result<InstanceClaim> claim = claim_instance(data_dir);
        EXPECT_EQ(claim.has_value() && claim->held, c.claimed);
        if (!c.claimed) continue;
        struct stat folder{}, socket{};
        ASSERT_EQ(::stat((data_dir / "instance").c_str(), &folder), 0);
        ASSERT_EQ(::stat((data_dir / "instance" / "socket").c_str(), &socket), 0);
        EXPECT_EQ(folder.st_mode & 07777, 0700u);
        EXPECT_EQ(socket.st_mode & 0777, 0600u);
    }
}

TEST(InstanceLock, ADataDirectoryLongerThanASocketAddressIsReached) {
    TempDir temp;
    const std::filesystem::path data_dir = temp / std::string(120, 'd') / std::string(120, 'e') / "com.brelvix.tarnwick";
    Result<InstanceClaim> claim = claim_instance(data_dir);
    ASSERT_TRUE(claim) << claim.error();
    ASSERT_TRUE(claim->held);
    Result<Fd> connection = connect_to_instance(data_dir);
    ASSERT_TRUE(connection) << connection.error();
    Result<std::optional<Fd>> peer = accept_instance_peer(claim->listener.get());
    EXPECT_TRUE(peer && peer->has_value());
}

TEST(InstanceLock, ConnectingWithoutAHolderFails) {
    TempDir temp;
    const std::filesystem::path data_dir = temp / "com.brelvix.tarnwick";
    EXPECT_FALSE(connect_to_instance(data_dir));  // no folder yet
    const pid_t holder = holder_process(data_dir);
    kill_and_reap(holder);
    EXPECT_FALSE(connect_to_instance(data_dir));  // a socket file nobody listens on
}
