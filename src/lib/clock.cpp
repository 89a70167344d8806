// Wall-clock readings in whole seconds and nanoseconds since the Unix epoch.
#include "lib/clock.h"

#include <chrono>

std::int64_t now_secs() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : secs;
}

std::int64_t now_nanos() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return nanos < 0 ? 0 : nanos;
}
