// The text form of file names: bytes that are not UTF-8 and back, the JSON strings the page gets, and
// the page's JSON read back to the same bytes.
#include <gtest/gtest.h>

#include "names/names.h"

namespace {

// Every byte string below turns into its text and back into the same bytes.
const struct {
    std::string bytes;
    std::string text;
    std::string json;
} FORMS[] = {
    {"plain.jpg", "plain.jpg", "\"plain.jpg\""},
    {"\xE5\x9B\xBE \"q\"\\\n", "\xE5\x9B\xBE \"q\"\\\n", "\"\xE5\x9B\xBE \\\"q\\\"\\\\\\n\""},
    {"dup\xFE.txt", "dup\xED\xB3\xBE.txt", "\"dup\\udcfe.txt\""},
    {"\x80\xBF\xC0\xFF", "\xED\xB2\x80\xED\xB2\xBF\xED\xB3\x80\xED\xB3\xBF", "\"\\udc80\\udcbf\\udcc0\\udcff\""},
    // GBK 测试: every byte is escaped, none is UTF-8.
    {"\xB2\xE2\xCA\xD4", "\xED\xB2\xB2\xED\xB3\xA2\xED\xB3\x8A\xED\xB3\x94", "\"\\udcb2\\udce2\\udcca\\udcd4\""},
    // A truncated sequence, an overlong form, a surrogate's own bytes, a code point above U+10FFFF.
    {"\xE6\x97" "x", "\xED\xB3\xA6\xED\xB2\x97" "x", "\"\\udce6\\udc97x\""},
    {"\xC0\xAF", "\xED\xB3\x80\xED\xB2\xAF", "\"\\udcc0\\udcaf\""},
    {"\xED\xB3\xBE", "\xED\xB3\xAD\xED\xB2\xB3\xED\xB2\xBE", "\"\\udced\\udcb3\\udcbe\""},
    {"\xF4\x90\x80\x80", "\xED\xB3\xB4\xED\xB2\x90\xED\xB2\x80\xED\xB2\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},
    {"\xF0\x9F\x98\x80/\xFF", "\xF0\x9F\x98\x80/\xED\xB3\xBF", "\"\xF0\x9F\x98\x80/\\udcff\""},
};

TEST(Names, BytesBecomeTextAndComeBackExactly) {
    for (const auto& form : FORMS) {
        EXPECT_EQ(name_text(form.bytes), form.text) << form.bytes;
        EXPECT_EQ(name_bytes(form.text), form.bytes) << form.bytes;
        EXPECT_TRUE(is_name_text(form.text)) << form.bytes;
        EXPECT_EQ(json_string(form.text), form.json) << form.bytes;
        EXPECT_EQ(system_path(form.text).native(), form.bytes);
        EXPECT_EQ(path_text(std::filesystem::path(form.bytes)), form.text);
    }
}

TEST(Names, RawBytesThatAreNotTextAreRefusedAndWrittenAsReplacement) {
    EXPECT_FALSE(is_name_text("dup\xFE.txt"));
    EXPECT_FALSE(is_name_text("\xED\xA0\x80"));  // U+D800 is no escaped byte
    EXPECT_TRUE(is_name_text(""));
    EXPECT_EQ(json_string("a\xFE" "b"), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(Names, ThePagesJsonGivesTheEscapedBytesBack) {
    const struct {
        std::string json;
        std::string text;
    } cases[] = {
        {R"({"relPath":"dup\udcfe.txt"})", "dup\xED\xB3\xBE.txt"},
        {R"({"relPath":"\uDCB2\udce2x"})", "\xED\xB2\xB2\xED\xB3\xA2x"},
        // A real pair stays the character it writes; U+FDD0 and the escape marker's look-alikes stay too.
        {R"({"relPath":"\ud83d\udcfe\udcfe"})", "\xF0\x9F\x93\xBE\xED\xB3\xBE"},
        {"{\"relPath\":\"\xEF\xB7\x90\\ufdd0\\u00fe\\udcfe\"}", "\xEF\xB7\x90\xEF\xB7\x90\xC3\xBE\xED\xB3\xBE"},
        {R"({"relPath":"\\udcfe \"\udc80"})", "\\udcfe \"\xED\xB2\x80"},
        {R"({"relPath":"plain \ufdd0"})", "plain \xEF\xB7\x90"},
    };
    for (const auto& c : cases) {
        const nlohmann::json parsed = parse_json_with_escaped_bytes(c.json);
        EXPECT_EQ(parsed.at("relPath").get<std::string>(), c.text) << c.json;
    }
    nlohmann::json nested = parse_json_with_escaped_bytes(R"({"a\udcfe":["\udcff",{"b":"\udc80"}],"n":1})");
    EXPECT_EQ(nested, (nlohmann::json{{"a\xED\xB3\xBE", {"\xED\xB3\xBF", {{"b", "\xED\xB2\x80"}}}}, {"n", 1}}));
    // Every other lone surrogate is the reader's error, as before.
    for (const char* bad : {R"({"a":"\udc7f"})", R"({"a":"\ud800"})", R"({"a":"\udcfe)"})
        EXPECT_THROW(parse_json_with_escaped_bytes(bad), nlohmann::json::exception) << bad;
}

}  // namespace
