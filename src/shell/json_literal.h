// A JSON text written as the literal of a page script: the web view takes a script of plain ASCII
// over to the page, and builds the value from it, in about half the time it takes a text with other
// characters (held two bytes a character throughout) and a JSON.parse after it.
#pragma once

#include <string>
#include <string_view>

// Appends `json` to `out` with every character beyond ASCII written as its \u escape (two for one
// beyond the first plane). False, with `out` left partly written, when the text holds anything but
// JSON's own tokens outside its strings, a string JSON would refuse, a key that a script's object
// literal reads otherwise than JSON ("__proto__", or a key with escapes, which could spell it), or
// bytes that are not UTF-8: such a text is not handed over as a script.
bool append_json_as_script_literal(std::string& out, std::string_view json);
