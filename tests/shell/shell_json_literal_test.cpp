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
        {R"({"a":{},"b":[],"c":[[],{"d":[{}]}],"e":"","f":-0.5E+2})", R"({"a":{},"b":[],"c":[[],{"d":[{}]}],"e":"","f":-0.5E+2})"},
        {"7", "7"},
    };
    for (const Case& c : cases) {
        auto literal = literal_of(c.json);
        ASSERT_TRUE(literal) << c.json;
        EXPECT_EQ(*literal, c.literal);
        for (unsigned char byte : *literal) EXPECT_LT(byte, 0x80) << c.json;
        EXPECT_EQ(nlohmann::json::parse(*literal), nlohmann::json::parse(c.json));
    }
}

TEST(ShellJsonLiteral, RefusesWhatCouldBeMoreThanData) {
    const std::vector<std::string> refused = {
        "[alert(1)]", "[1,x]", "[nulltrue]", "[null1]", "[true_]", "[e]", "[.5]", "[+1]", "(1)", "[1];[2]", "[`a`]",
        "['a']", "[\"a]", "[\"a\\\"]", "[\"\\x41\"]", "[\"\\1\"]", "[\"\\u00g1\"]", "[\"\\u00\"]",
        "[\"a\nb\"]", "[\"a\tb\"]",
        R"({"__proto__":{"x":1}})", R"({"__proto__" :1})", R"({"\u005f_proto__":1})", R"({"a\"b":1})",
        "[\"\xC3\"]", "[\"\xE2\x82\"]", "[\"\xC0\xAF\"]", "[\"\xED\xA0\x80\"]", "[\"\xF4\x90\x80\x80\"]", "[\"\xFF\"]", "[\"\xF9\x9F\x98\x80\"]",
        "[\x80]",
        // JSON's tokens in an order JSON refuses: in the answer's script they would be an expression,
        // a second value or nothing at all instead of a refusal
        "", " ", "[1],[2]", "1 2", "[1 2]", "{}{}", "[1,]", "[,1]", "[", "]", "[1]]", "{\"a\":1}}", "[}", "{]",
        "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{:1}", "{\"a\" 1}", "{\"a\",1}", "[\"a\":1]", "{1:2}", "[\"a\" \"b\"]",
        "[1-2]", "[--1]", "[01]", "[1.]", "[1.e5]", "[1e]", "[1e+]", "[-]", "[1e5.5]", "[0x1]",
    };
    for (const std::string& json : refused) EXPECT_FALSE(literal_of(json)) << json;
}

// The member of a top-level object that the answer's parts carry: the pieces are the member's runs of
// elements, and what is left is the literal with the member emptied.
struct Split {
    std::string key;
    std::vector<std::string> runs;
    std::string left;
};

std::optional<Split> split_of(std::string_view json, std::size_t run_bytes) {
    std::string out = "[";
    std::optional<LongestMember> member;
    EXPECT_TRUE(append_json_as_script_literal(out, json, run_bytes, &member)) << json;
    if (!member) return std::nullopt;
    Split split{member->key, {}, out.substr(1, member->open) + out.substr(member->close)};
    for (auto [begin, end] : member->runs) split.runs.push_back(out.substr(begin, end - begin));
    return split;
}

TEST(ShellJsonLiteral, CutsTheLongestArrayMemberIntoRunsOfElements) {
    struct Case {
        std::string json;
        std::size_t run_bytes;
        std::string key;
        std::vector<std::string> runs;
        std::string left;
    };
    const std::vector<Case> cases = {
        {R"({"n":1,"files":[10,20,30,40,50],"dirs":["a"]})", 5, "files", {"10,20", "30,40", "50"},
         R"({"n":1,"files":[],"dirs":["a"]})"},
        // the member written longest, in bytes of the literal, not in elements
        {R"({"a":[1,2,3,4,5,6,7,8],"b":["xxxxxxxxxx","yyyyyyyyyyy","z"]})", 13, "b",
         {R"("xxxxxxxxxx","yyyyyyyyyyy")", R"("z")"}, R"({"a":[1,2,3,4,5,6,7,8],"b":[]})"},
        // commas inside elements and inside strings cut nothing; escapes count as written
        {" { \"f\" : [ [1,2] , {\"k\":[5,6]},\"a,],\\\"\",\"杭\" ] } ", 3, "f",
         {" [1,2] ", R"( {"k":[5,6]})", R"("a,],\"")", R"("\u676d" )"}, R"( { "f" : [] } )"},
        {R"({"f":[1,2,3,4,5,6]})", 100, "f", {"1,2,3,4,5,6"}, R"({"f":[]})"},
    };
    for (const Case& c : cases) {
        auto split = split_of(c.json, c.run_bytes);
        ASSERT_TRUE(split) << c.json;
        EXPECT_EQ(split->key, c.key);
        EXPECT_EQ(split->runs, c.runs) << c.json;
        EXPECT_EQ(split->left, c.left);
        // the runs put back into the emptied member give the value again
        nlohmann::json value = nlohmann::json::parse(split->left);
        for (const std::string& run : split->runs)
            for (auto& element : nlohmann::json::parse("[" + run + "]")) value[c.key].push_back(element);
        EXPECT_EQ(value, nlohmann::json::parse(c.json)) << c.json;
    }

    // Nothing to cut: not an object, no array member, an empty one, or a key given twice, whose
    // last member is the one a script keeps.
    for (std::string_view json : {R"([1,2,3,4])", R"({"a":"long text","b":{"c":[1,2,3]}})", R"({"a":[]})",
                                  R"({"f":[1,2,3,4,5],"g":1,"f":[1]})"})
        EXPECT_FALSE(split_of(json, 2)) << json;
}

// A large answer's parts go while the rest is written: the runs of the first member cut are heard as
// soon as they are in the literal, and they are the parts only when that member is the longest.
TEST(ShellJsonLiteral, HearsTheRunsOfTheFirstMemberCutAsTheyAreWritten) {
    struct Case {
        std::string json;
        std::size_t run_bytes;
        std::vector<std::string> heard;
        bool heard_are_the_parts;
    };
    const std::vector<Case> cases = {
        {R"({"n":1,"files":[10,20,30,40,50],"dirs":["a"]})", 5, {"10,20", "30,40", "50"}, true},
        // escapes just before a cut are in the literal when their run is heard
        {R"({"f":["杭杭","x","y"]})", 4, {R"("\u676d\u676d")", R"("x","y")"}, true},
        // the first member cut is not the longest: its runs were heard in vain
        {R"({"a":["杭杭","x","y"],"b":["xxxxxxxxxx","yyyyyyyyyyy","zzzz"]})", 4, {R"("\u676d\u676d")", R"("x","y")"}, false},
        // a member never cut is never heard
        {R"({"f":[1,2,3]})", 100, {}, false},
    };
    for (const Case& c : cases) {
        std::string out = "[";
        std::optional<LongestMember> member;
        std::vector<std::string> heard;
        std::vector<std::pair<std::size_t, std::size_t>> places;
        const RunHeard hear = [&](const std::string& written, std::size_t begin, std::size_t end) {
            EXPECT_EQ(&written, &out);
            heard.push_back(written.substr(begin, end - begin));
            places.emplace_back(begin, end);
        };
        ASSERT_TRUE(append_json_as_script_literal(out, c.json, c.run_bytes, &member, &hear)) << c.json;
        EXPECT_EQ(heard, c.heard) << c.json;
        ASSERT_TRUE(member) << c.json;
        EXPECT_EQ(member->runs == places, c.heard_are_the_parts) << c.json;
    }
}

}  // namespace
