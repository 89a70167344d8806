// The data directory on Linux: $XDG_DATA_HOME/<bundle id>, by default ~/.local/share/<bundle id>.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace {
std::filesystem::path home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return {};
}
}  // namespace

Result<std::filesystem::path> app_data_dir(std::string_view bundle_id) {
    std::filesystem::path base;
    // The XDG rule: a relative value is invalid and is ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
        base = xdg;
    } else {
        std::filesystem::path home = home_dir();
        if (home.empty()) return fail("无法确定用户主目录");
        base = home / ".local" / "share";
    }
    return base / bundle_id;
}

std::string os_error_text(int error_number) {
    char buffer[256];
    const char* message = ::strerror_r(error_number, buffer, sizeof buffer);
    return std::string(message) + " (os error " + std::to_string(error_number) + ")";
}
