// Text helpers of the tools and the media pass: white-space trimming of tool output and tags.
#pragma once

#include <string>
#include <string_view>

// `text` (valid UTF-8) without Unicode white space at either end.
std::string_view trim_white(std::string_view text);
