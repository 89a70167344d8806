// Stand-in for the platform header until src/platform/platform.h exists on this branch; the build
// uses it only then. Same names and contracts as the real one.
#pragma once

#include <filesystem>
#include <string_view>

#include "lib/result.h"

Result<std::filesystem::path> app_data_dir(std::string_view bundle_id);
Result<void> open_path(const std::filesystem::path& path);
Result<void> reveal_path(const std::filesystem::path& path);
