// Reading JSON that comes from outside (the page's calls, texts stored in the index) with its nesting
// bounded, so that no later step that walks a value recursively (copying it, writing it) can run the
// stack out. A name's escaped bytes written as "\udcXX" are taken back (names.h).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/result.h"

// Deep enough for anything the page or the media pass sends; far below what a thread's stack holds.
inline constexpr int MAX_JSON_DEPTH = 512;

// The value of `text`, or the JSON reader's error text. A value nested deeper than MAX_JSON_DEPTH is
// an error too; no part of it is kept.
Result<nlohmann::json> parse_bounded_json(std::string_view text);
