// Argument extraction of a command call: the text argument by key and the argument error texts.
#include "lib/args.h"

#include <variant>

#include <nlohmann/json.hpp>

namespace {

// json_kind describes a non-string value for the type error. Scalars carry their value, so 7 gives
// "integer `7`", while arrays and objects give only "sequence" or "map".
std::string json_kind(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case nlohmann::json::value_t::number_float: return "floating point `" + value.dump() + "`";
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "unexpected value";
    }
}

}  // namespace

// Each error starts with the same prefix. A byte body, a missing key and a value that is not a
// string each add their own reason. For example, key "path" holding 3 gives "invalid args `path`
// for command `x`: invalid type: integer `3`, expected a string".
Result<std::string> take_arg(const CommandCall& call, std::string_view key) {
    const std::string prefix = "invalid args `" + std::string(key) + "` for command `" + call.name + "`: ";
    if (std::holds_alternative<ByteBody>(call.body)) {
        return fail(prefix + "command " + call.name + " expected a value for key " + std::string(key) +
                    " but the IPC call used a bytes payload");
    }
    const nlohmann::json& body = std::get<nlohmann::json>(call.body);
    // find is used only on an object. For any other body, member is end(), which the next check
    // reports as a missing key.
    auto member = body.is_object() ? body.find(key) : body.end();
    if (!body.is_object() || member == body.end()) {
        return fail(prefix + "command " + call.name + " missing required key " + std::string(key));
    }
    if (!member->is_string()) return fail(prefix + "invalid type: " + json_kind(*member) + ", expected a string");
    return member->get<std::string>();
}
