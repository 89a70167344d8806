// Text helpers private to the media module: lossy UTF-8 decoding of tool output and white-space trimming.
#pragma once

#include <string>
#include <string_view>

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// `text` (valid UTF-8) without Unicode white space at either end.
std::string_view trim_white(std::string_view text);
