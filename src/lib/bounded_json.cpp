// parse_bounded_json: the JSON reader with a callback that notes any value opened below the depth
// limit and keeps none of it; the reader itself needs no stack per level.
#include "lib/bounded_json.h"

#include <fmt/format.h>

#include "names/names.h"

namespace {
constexpr const char* TOO_DEEP_TEXT = "JSON nested deeper than {} levels";
}  // namespace

Result<nlohmann::json> parse_bounded_json(std::string_view text) {
    bool too_deep = false;
    using Event = nlohmann::json::parse_event_t;
    auto within_depth = [&too_deep](int depth, Event event, nlohmann::json&) {
        bool opens = event == Event::object_start || event == Event::array_start;
        if (!opens || depth < MAX_JSON_DEPTH) return true;
        too_deep = true;
        return false;
    };
    nlohmann::json value;
    try {
        value = parse_json_with_escaped_bytes(text, within_depth);
    } catch (const nlohmann::json::exception& error) {
        return fail(error.what());
    }
    if (too_deep) return fail(fmt::format(fmt::runtime(TOO_DEEP_TEXT), MAX_JSON_DEPTH));
    return value;
}
