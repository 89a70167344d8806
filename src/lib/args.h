// The arguments of a command call: the text argument a command takes by name, with the error that
// names the key, the command and what was wrong. Shared by the dispatcher and every command that
// takes its own arguments (the scan and the preview tasks).
#pragma once

#include <string>
#include <string_view>

#include "lib/app.h"
#include "lib/result.h"

// The text argument `key` of a call, or the argument error naming key, command and reason.
Result<std::string> take_arg(const CommandCall& call, std::string_view key);
