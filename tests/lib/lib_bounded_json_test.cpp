// Reading JSON from outside: a name's escaped bytes come back as the index holds them, and the nesting
// bound holds for text that carries them too.
#include <gtest/gtest.h>

#include <string>

#include "lib/bounded_json.h"

namespace {

std::string nested_arrays(int depth, const std::string& inner) {
    return std::string(static_cast<std::size_t>(depth), '[') + inner + std::string(static_cast<std::size_t>(depth), ']');
}

TEST(BoundedJson, EscapedBytesComeBackAndTheDepthBoundHolds) {
    auto call = parse_bounded_json(R"({"relPath":"docs/dup\udcfe.txt","path":"/m/\udcb2\udce2"})");
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call->at("relPath").get<std::string>(), "docs/dup\xED\xB3\xBE.txt");
    EXPECT_EQ(call->at("path").get<std::string>(), "/m/\xED\xB2\xB2\xED\xB3\xA2");

    auto within = parse_bounded_json(nested_arrays(MAX_JSON_DEPTH, R"("\udcff")"));
    ASSERT_TRUE(within) << within.error();
    for (const std::string& deep : {nested_arrays(MAX_JSON_DEPTH + 1, R"("\udcff")"), nested_arrays(100000, "1")}) {
        auto refused = parse_bounded_json(deep);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "JSON nested deeper than 512 levels");
    }
    auto lone = parse_bounded_json(R"({"a":"\ud800"})");
    EXPECT_FALSE(lone);
}

}  // namespace
