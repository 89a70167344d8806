// Cutting a path longer than the system takes (PATH_MAX) into pieces it does take, shared by the
// Linux files that open such paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

// The path cut at slashes into pieces shorter than PATH_MAX, each to be opened in the folder that the
// one before it names (the first as the path begins, "/" included). Fails with the system's text for a
// piece between two slashes that is that long itself; an empty path has no pieces.
Result<std::vector<std::string>> path_pieces(std::string_view path);
