// The library commands: list, last, open, forget, thumbnail root, open and reveal a file, and the
// frame of load_payload.
#pragma once

#include <optional>
#include <string>

#include "lib/app.h"
#include "lib/result.h"

// The command bodies; each answers its value as JSON text or an error text.
Result<std::string> list_libraries(AppState& state);
Result<std::string> last_library(AppState& state);
Result<std::string> open_library(AppState& state, const std::string& path);
Result<std::string> forget_library(AppState& state, const std::string& lib_id);
Result<std::string> thumb_root(AppState& state, const std::string& lib_id);
Result<std::string> load_payload(App& app, AppState& state, const std::string& lib_id);
Result<std::string> open_file(const std::string& path);
Result<std::string> reveal(const std::string& path);

// Whether the library's folder is online now, looked at without the lock held; none for an unknown id.
Result<std::optional<bool>> library_online(AppState& state, const std::string& lib_id);
