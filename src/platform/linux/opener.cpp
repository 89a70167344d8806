// Opening and revealing files on Linux: xdg-open, and the file manager's D-Bus ShowItems call.
#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>
#include <thread>

#include "platform/platform.h"

extern char** environ;

namespace {

// Starts a program found on PATH with an argument vector; a detached waiter reaps it.
Result<void> start_detached(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(os_error_text(rc));
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

// Asks org.freedesktop.FileManager1 to show the item; false when no file manager answers.
bool show_items_over_dbus(const std::string& uri) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    const gchar* uris[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

}  // namespace

Result<void> open_path(const std::filesystem::path& path) {
    // The opener hands the path to another program that opens it by name, which the system refuses
    // for a path this long; better said now than lost without a word.
    if (path.native().size() >= PATH_MAX) return fail(os_error_text(ENAMETOOLONG));
    return start_detached({"xdg-open", path.string()});
}

Result<void> reveal_path(const std::filesystem::path& canonical_path) {
    gchar* uri = g_filename_to_uri(canonical_path.c_str(), nullptr, nullptr);
    if (uri) {
        bool shown = show_items_over_dbus(uri);
        g_free(uri);
        if (shown) return {};
    }
    return open_path(canonical_path.parent_path());
}
