// The event scan-progress that a scan and its passes report through: its payload, its JSON form and
// the sending to every web view.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/app.h"

// The payload of the event scan-progress.
struct ScanProgress {
    std::string_view phase;  // walking, indexing, thumbs, media, done, error
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string_view detail;
};

inline constexpr std::string_view SCAN_PROGRESS_EVENT = "scan-progress";

// {"phase":…,"done":…,"total":…,"detail":…}, compact, in this key order.
std::string scan_progress_to_json(const ScanProgress& progress);

// Sends one scan-progress event to every web view; callable from any thread. A failure is dropped.
void emit_progress(App& app, std::string_view phase, std::uint64_t done, std::uint64_t total,
                   std::string_view detail);
