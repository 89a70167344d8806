// The command dispatcher: the table of the page's thirteen commands and where each runs (inline on
// the calling thread, a new scan thread, or the preview task pool).
#pragma once

#include <string>
#include <string_view>

#include "lib/app.h"

// Takes a call whose name is one of the thirteen commands and answers it exactly once (now, or later
// from a thread or task); answers false and leaves the call untouched for any other name.
bool dispatch_command(CommandCall call);

// The shell's answer for a name that is no command.
std::string command_not_found_text(std::string_view name);
