// The process-wide list of hanging checks of bounded_wait.h, keyed by path.
#include "lib/bounded_wait.h"

#include <map>

namespace {

std::mutex& list_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Path → how many of its checks hang (two callers may have started one each before either hung).
std::map<std::string, int>& hanging() {
    static std::map<std::string, int> paths;
    return paths;
}

// "/a/b/" and "/a/b" are one folder.
std::string_view without_trailing_slashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

bool at_or_below(std::string_view path, std::string_view folder) {
    if (folder.empty() || !path.starts_with(folder)) return path == folder;
    return path.size() == folder.size() || folder.back() == '/' || path[folder.size()] == '/';
}

}  // namespace

namespace bounded_detail {

bool hanging_at_or_above(std::string_view path) {
    path = without_trailing_slashes(path);
    std::lock_guard hold(list_mutex());
    for (const auto& [folder, count] : hanging()) {
        if (at_or_below(path, folder)) return true;
    }
    return false;
}

void mark_hanging(const std::string& path) {
    std::lock_guard hold(list_mutex());
    ++hanging()[std::string(without_trailing_slashes(path))];
}

void unmark_hanging(const std::string& path) {
    std::lock_guard hold(list_mutex());
    auto found = hanging().find(std::string(without_trailing_slashes(path)));
    if (found != hanging().end() && --found->second <= 0) hanging().erase(found);
}

}  // namespace bounded_detail
