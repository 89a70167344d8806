// The event scan-progress: its JSON form in its fixed key order, and its sending through the event sink.
#include "lib/progress.h"

#include "names/names.h"

std::string scan_progress_to_json(const ScanProgress& progress) {
    std::string json = "{\"phase\":";
    json += json_string(progress.phase);
    json += ",\"done\":";
    json += std::to_string(progress.done);
    json += ",\"total\":";
    json += std::to_string(progress.total);
    json += ",\"detail\":";
    json += json_string(progress.detail);
    json += '}';
    return json;
}

void emit_progress(App& app, std::string_view phase, std::uint64_t done, std::uint64_t total,
                   std::string_view detail) {
    if (!app.events) return;
    app.events->emit(SCAN_PROGRESS_EVENT, scan_progress_to_json({phase, done, total, detail}));
}
