// JSON texts as script literals: what is written must be plain ASCII that means the same value, and
// anything that could be more than data in a script must be refused.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/json_literal.h"

namespace {

std::optional<std::string> literal_of(std::string_view json) {
    std::string out = "[";
    if (!append_json_as_script_literal(out, json)) return std::nullopt;
    return out.substr(1);
}

TEST(ShellJsonLiteral, WritesTheSameValueInAscii) {
    struct Case {
        std::string json;
        std::string literal;
    };
    const std::vector<Case> cases = {
        {R"({"dirs":["","2015/旅行 杭州"],"n":[0,-1,2.5e+3,1E-2],"t":[true,false,null]})",
         R"({"dirs":["","2015/\u65c5\u884c \u676d\u5dde"],"n":[0,-1,2.5e+3,1E-2],"t":[true,false,null]})"},
        // beyond the first plane: a surrogate pair; the script's own line ends stay escapes
        {"[\"😀\",\"a\xE2\x80\xA8" "b\xE2\x80\xA9\"]", R"(["\ud83d\ude00","a\u2028b\u2029"])"},
        // JSON's escapes pass as they are, a quote or a bracket inside a string stays inside it
        {R"(["\"]);window.x=1;//","\\\/\b\f\n\r\t\u00e9"])", R"(["\"]);window.x=1;//","\\\/\b\f\n\r\t\u00e9"])"},
        {" [ 1 ,\n\t{ \"proto\" : \"__proto__\" } ] ", " [ 1 ,\n\t{ \"proto\" : \"__proto__\" } ] "},
        {"", ""},
    };
    for (const Case& c : cases) {
        auto literal = literal_of(c.json);
        ASSERT_TRUE(literal) << c.json;
        EXPECT_EQ(*literal, c.literal);
        for (unsigned char byte : *literal) EXPECT_LT(byte, 0x80) << c.json;
        if (!c.json.empty()) EXPECT_EQ(nlohmann::json::parse(*literal), nlohmann::json::parse(c.json));
    }
}

TEST(ShellJsonLiteral, RefusesWhatCouldBeMoreThanData) {
    const std::vector<std::string> refused = {
        "[alert(1)]", "[1,x]", "[nulltrue]", "[null1]", "[true_]", "[e]", "[.5]", "[+1]", "(1)", "[1];[2]", "[`a`]",
        "['a']", "[\"a]", "[\"a\\\"]", "[\"\\x41\"]", "[\"\\1\"]", "[\"\\u00g1\"]", "[\"\\u00\"]",
        "[\"a\nb\"]", "[\"a\tb\"]",
        R"({"__proto__":{"x":1}})", R"({"__proto__" :1})", R"({"\u005f_proto__":1})", R"({"a\"b":1})",
        "[\"\xC3\"]", "[\"\xE2\x82\"]", "[\"\xC0\xAF\"]", "[\"\xED\xA0\x80\"]", "[\"\xF4\x90\x80\x80\"]", "[\"\xFF\"]",
        "[\x80]",
    };
    for (const std::string& json : refused) EXPECT_FALSE(literal_of(json)) << json;
}

}  // namespace
