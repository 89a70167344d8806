// The application log: one file, logs/app.log in the data directory, one line per entry,
// rotated once to app.log.1 above 2 MiB. Callable from any thread; never fails towards the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

inline constexpr std::string_view LOG_INFO = "INFO ";
inline constexpr std::string_view LOG_ERROR = "ERROR";
inline constexpr std::uintmax_t LOG_ROTATE_ABOVE = 2097152;

// Sets the log file once per process; a later call keeps the first path.
void set_log_path(const std::filesystem::path& path);

// Appends "<UTC time> <level> <message>\n", the message's line feeds and carriage returns written as
// \n and \r so that the entry stays one line. Dropped before set_log_path and once the log lock is broken.
void log_write(std::string_view level, std::string_view message);

// Writes "[ERROR] <message>\n" to standard error, always, then logs the message at ERROR.
void log_error(std::string_view message);

// log_error for each message in turn, with one write to standard error and one hold of the log lock
// for all of them.
void log_errors(std::span<const std::string_view> messages);

// The line's time stamp, 2025-01-31T08:05:09Z, for whole seconds since the epoch (negative counts as 0).
std::string format_utc(std::int64_t unix_seconds);
