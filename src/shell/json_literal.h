// A JSON text written as the literal of a page script: the web view takes a script of plain ASCII
// over to the page, and builds the value from it, in about half the time it takes a text with other
// characters (held two bytes a character throughout) and a JSON.parse after it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The array member of a top-level object written longest, and its elements cut into runs, so that a
// large answer can go over in parts. Offsets are into the written text; `runs` hold the elements
// between `open` (the member's '[') and `close` (its ']'), without the commas between runs.
struct LongestMember {
    std::string key;  // as written: a key with escapes is refused
    std::size_t open = 0;
    std::size_t close = 0;
    std::vector<std::pair<std::size_t, std::size_t>> runs;
};

// Appends `json` to `out` with every character beyond ASCII written as its \u escape (two for one
// beyond the first plane). False, with `out` left partly written, when the text is not one JSON value
// (its tokens, their order, its strings), holds a key that a script's object literal reads otherwise
// than JSON ("__proto__", or a key with escapes, which could spell it), or bytes that are not UTF-8:
// such a text is not handed over as a script.
// With `member` given, it is set to the longest non-empty array member of a top-level object whose
// key is given once, its elements cut into runs of at least `run_bytes` bytes each but the last; or
// to nothing when there is none.
// With `heard` given as well, it hears the runs of the first array member to be cut, each as soon as
// it is written, as out[begin, end): a large answer's first parts can go over while the rest is still
// being written. When that member is not the one `member` names in the end, its runs were heard in vain.
using RunHeard = std::function<void(const std::string& out, std::size_t begin, std::size_t end)>;
bool append_json_as_script_literal(std::string& out, std::string_view json, std::size_t run_bytes = 0,
                                   std::optional<LongestMember>* member = nullptr, const RunHeard* heard = nullptr);
