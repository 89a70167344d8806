// The per-platform facilities the core needs: where the data directory lives, opening a file with its
// default application, and showing a file in the desktop's file manager. One file per platform below.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/result.h"

// The per-user application-data directory for the bundle identifier (not created here).
Result<std::filesystem::path> app_data_dir(std::string_view bundle_id);

// Starts the desktop's opener on the path and does not wait for it; the child is reaped when it ends.
// Fails only when the opener cannot be started, with the system's text.
Result<void> open_path(const std::filesystem::path& path);

// Shows the file selected in the file manager; with no file manager to ask, opens its folder instead.
Result<void> reveal_path(const std::filesystem::path& canonical_path);

// The operating system's message for an errno value with the error number: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);
