// The per-platform facilities the core needs: where the data directory lives, opening a file with its
// default application, showing a file in the desktop's file manager, and opening a file for reading
// that was reached through no link. One file per platform below.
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

// Opens an existing file read-only without waiting on it (a named pipe or a device answers at once)
// and refuses the open when any part of the path is a symbolic link, so the file opened is the one a
// check of that resolved path allowed. Answers the descriptor, which the caller closes; fails with the
// system's text.
Result<int> open_unlinked_for_reading(const std::filesystem::path& resolved_path);

// The operating system's message for an errno value with the error number: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);
