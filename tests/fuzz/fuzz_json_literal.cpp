// libFuzzer target: a JSON text written as a script literal, on arbitrary bytes. It must answer; what
// it accepts comes out in plain ASCII, and a valid JSON text it accepts keeps its value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/json_literal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string literal;
    if (!append_json_as_script_literal(literal, text)) return 0;
    for (unsigned char byte : literal)
        if (byte >= 0x80) std::abort();
    if (nlohmann::json::accept(text) && nlohmann::json::parse(literal) != nlohmann::json::parse(text)) std::abort();
    return 0;
}
