// libFuzzer target: a JSON text written as a script literal, on arbitrary bytes. It must answer; what
// it accepts is a JSON text, comes out in plain ASCII and keeps its value; its longest array member,
// cut into runs and put back, gives that value again; and the runs heard while it is written are, as
// heard, what the literal holds at their places in the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/json_literal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string literal;
    std::optional<LongestMember> member;
    const std::size_t run_bytes = size % 16;
    std::vector<std::pair<std::size_t, std::string>> heard;
    const RunHeard hear = [&](const std::string& written, std::size_t begin, std::size_t end) {
        if (end < begin || end > written.size()) std::abort();
        heard.emplace_back(begin, written.substr(begin, end - begin));
    };
    if (!append_json_as_script_literal(literal, text, run_bytes, &member, &hear)) return 0;
    for (unsigned char byte : literal)
        if (byte >= 0x80) std::abort();
    for (const auto& [begin, run] : heard)
        if (literal.compare(begin, run.size(), run) != 0) std::abort();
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
