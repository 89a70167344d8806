// The wall clock as the index and the temporary names use it.
#pragma once

#include <cstdint>

// Whole seconds since the Unix epoch, the fraction dropped; 0 before the epoch.
std::int64_t now_secs();
// Nanoseconds since the Unix epoch, 0 before it; they make temporary names unique.
std::int64_t now_nanos();
