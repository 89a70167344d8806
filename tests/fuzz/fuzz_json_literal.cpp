// libFuzzer target: a JSON text written as a script literal, on arbitrary bytes. It must answer; what
// it accepts is a JSON text, comes out in plain ASCII and keeps its value; and its longest array
// member, cut into runs and put back, gives that value again.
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
    std::optional<LongestMember> member;
    const std::size_t run_bytes = size % 16;
    if (!append_json_as_script_literal(literal, text, run_bytes, &member)) return 0;
    for (unsigned char byte : literal)
        if (byte >= 0x80) std::abort();
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text);
    } catch (const nlohmann::json::out_of_range&) {
        return 0;  // a number beyond a double's range: valid JSON that nlohmann will not hold (the page reads Infinity)
    } catch (const nlohmann::json::parse_error& error) {
        // JSON's grammar allows an escaped lone surrogate, which nlohmann refuses; a script keeps it as JSON.parse does.
        if (std::string_view(error.what()).find("surrogate") == std::string_view::npos) std::abort();
        return 0;
    }
    if (nlohmann::json::parse(literal) != value) std::abort();
    if (!member) return 0;
    nlohmann::json rebuilt = nlohmann::json::parse(literal.substr(0, member->open + 1) + literal.substr(member->close));
    const std::string key = nlohmann::json::parse("\"" + member->key + "\"");  // as written: may hold \u escapes
    for (auto [begin, end] : member->runs)
        for (auto& element : nlohmann::json::parse("[" + literal.substr(begin, end - begin) + "]"))
            rebuilt[key].push_back(element);
    if (rebuilt != value) std::abort();
    return 0;
}
