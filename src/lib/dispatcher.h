// The command dispatcher: the table of the page's thirteen commands, their argument extraction,
// and where each runs (inline on the calling thread, a new scan thread, or the preview task pool).
#pragma once

#include <string>
#include <string_view>

#include "lib/app.h"
#include "lib/result.h"

// Takes a call whose name is one of the thirteen commands and answers it exactly once (now, or later
// from a thread or task); answers false and leaves the call untouched for any other name.
bool dispatch_command(CommandCall call);

// The text argument `key` of a call, or the argument error naming key, command and reason.
Result<std::string> take_arg(const CommandCall& call, std::string_view key);

// The shell's answer for a name that is no command.
std::string command_not_found_text(std::string_view name);
