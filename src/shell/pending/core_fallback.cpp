// Stand-ins for the core's start-up, dispatcher and platform functions, compiled only while this
// branch does not have them yet (see src/shell/CMakeLists.txt). They let the shell run end to end:
// setup opens the database file, no application command exists, open and reveal fail.
#include <sqlite3.h>

#include <cstdlib>

#include <fmt/format.h>

#include "lib/dispatcher.h"
#include "lib/setup.h"
#include "platform/platform.h"

#ifndef TARNWICK_HAVE_DISPATCHER
bool dispatch_command(CommandCall) { return false; }
std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

Result<void> setup_app(App& app, const std::filesystem::path& data_dir) {
    std::error_code error;
    std::filesystem::create_directories(data_dir, error);
    if (error) return fail(error.message());
    sqlite3* conn = nullptr;
    if (sqlite3_open((data_dir / "library.db").c_str(), &conn) != SQLITE_OK) {
        sqlite3_close(conn);
        return fail("library.db could not be opened");
    }
    app.manage(std::make_shared<AppState>(data_dir, conn));
    return {};
}
#endif

#ifndef TARNWICK_HAVE_PLATFORM
Result<std::filesystem::path> app_data_dir(std::string_view bundle_id) {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (data_home && *data_home) return std::filesystem::path(data_home) / bundle_id;
    if (home && *home) return std::filesystem::path(home) / ".local/share" / bundle_id;
    return fail("no home folder");
}
Result<void> open_path(const std::filesystem::path&) { return fail("opening files is not available yet"); }
Result<void> reveal_path(const std::filesystem::path&) { return fail("revealing files is not available yet"); }
#endif
