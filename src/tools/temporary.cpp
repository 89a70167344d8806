// Files made under a temporary name beside their final one and moved into place by a rename, and the
// removal of the temporary files that writers stopped by the end of their process left behind.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "lib/clock.h"
#include "lib/fd.h"
#include "tools/tools.h"

namespace fs = std::filesystem;

namespace {

// The temporary files that writers of this process are making, by name: the nanoseconds in each make
// it unique. Never destroyed, since detached scans and the pool's workers may still write while the
// process ends.
struct LiveTemporaries {
    std::mutex mutex;
    std::set<std::string, std::less<>> names;
};

LiveTemporaries& live_temporaries() {
    static LiveTemporaries* live = new LiveTemporaries;
    return *live;
}

// A temporary file being made: noted as live for as long as this lives. Unless kept, the file goes
// with it, also when its maker leaves by an exception.
class Making {
public:
    explicit Making(const fs::path& temporary) : temporary_(temporary), name_(temporary.filename().native()) {
        std::lock_guard hold(live_temporaries().mutex);
        live_temporaries().names.insert(name_);
    }
    Making(const Making&) = delete;
    Making& operator=(const Making&) = delete;
    ~Making() {
        std::error_code ignored;
        if (!kept_) fs::remove(temporary_, ignored);
        std::lock_guard hold(live_temporaries().mutex);
        live_temporaries().names.erase(name_);
    }
    void keep() { kept_ = true; }

private:
    fs::path temporary_;
    std::string name_;
    bool kept_ = false;
};

// A name that temporary_name gives: "<stem>.<digits>.<tail>", of the given stem unless that is empty.
bool is_temporary_name(std::string_view name, std::string_view stem) {
    const std::size_t tail_dot = name.rfind('.');
    if (tail_dot == std::string_view::npos || tail_dot == 0) return false;
    const std::size_t nanos_dot = name.rfind('.', tail_dot - 1);
    if (nanos_dot == std::string_view::npos || nanos_dot == 0 || nanos_dot + 1 == tail_dot) return false;
    const std::string_view nanos = name.substr(nanos_dot + 1, tail_dot - nanos_dot - 1);
    if (!std::all_of(nanos.begin(), nanos.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return stem.empty() || name.substr(0, nanos_dot) == stem;
}

// Removes the file unless a writer holds it: one of this process that makes it, or one of any process
// that keeps a lock on it (make_playable's conversions).
void remove_unless_held(const fs::path& path) {
    LiveTemporaries& live = live_temporaries();
    std::lock_guard hold(live.mutex);
    if (live.names.contains(path.filename().native())) return;
    const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.get() >= 0 && ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return;
    ::unlink(path.c_str());
}

}  // namespace

fs::path temporary_name(const fs::path& target, std::string_view tail) {
    fs::path temporary = target;
    temporary.replace_extension(fmt::format("{}.{}", now_nanos(), tail));
    return temporary;
}

Result<void> make_through_temporary(const fs::path& target, const fs::path& temporary, const FileMaker& make) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(os_error_text(ec.value()));
    Making making(temporary);
    TRY(make(temporary));
    // The rename is the commit point; after a failed one the temporary file is left as it is.
    making.keep();
    if (std::rename(temporary.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
    return {};
}

void remove_abandoned_temporaries(const fs::path& folder, std::string_view stem) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (is_temporary_name(it->path().filename().native(), stem)) remove_unless_held(it->path());
}
