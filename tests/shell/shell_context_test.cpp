// The compiled configuration: window record, policy text, semantic versions, the embedded-file
// lookup, the injected scripts and the default icon.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstring>

#include "shell/shell.h"

namespace {

// The context is built once, on first use, from the embedded files and kept in a function-local
// static, so every test in this file reads the same build and none pays for building it again.
const ShellContext& context() {
    static const ShellContext built = build_shell_context(EMBEDDED_FILES);
    return built;
}

TEST(ShellContext, MainWindowRecord) {
    ASSERT_EQ(context().windows.size(), 1u);
    const WindowConfig& window = context().windows[0];
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.page, "index.html");
    EXPECT_EQ(window.title, "Tarnwick");
    // Pairs are compared so that a failure prints width and height (or the minimums) together.
    EXPECT_EQ(std::pair(window.width, window.height), std::pair(1360, 900));
    EXPECT_EQ(std::pair(window.min_width, window.min_height), std::pair(900, 600));
    EXPECT_TRUE(window.centred);
    EXPECT_TRUE(window.dark);
    EXPECT_EQ(context().identifier, "com.brelvix.tarnwick");
    EXPECT_EQ(context().asset_scope, (std::vector<std::string>{"$APPDATA/thumbs/**", "$APPDATA/previews/**",
                                                               "$APPLOCALDATA/thumbs/**", "$APPLOCALDATA/previews/**"}));
    EXPECT_EQ(context().icon_files.size(), 5u);
    EXPECT_EQ(context().external_programs, (std::vector<std::string>{"binaries/ffmpeg", "binaries/ffprobe"}));
}

TEST(ShellContext, PolicyTextNamesTheAssetOriginAndTheScriptHashes) {
    std::string hash = script_hash_source("abc");
    // The hash comes back already quoted and prefixed with "sha256-", which is the form a
    // script-src source takes, so it can go straight into the policy.
    EXPECT_EQ(hash, "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
    // The origin given here is added after asset: in the img, media and frame directives only. The
    // hashes follow 'self' in script-src in the order passed, and directives are joined by "; "
    // with none after the last.
    EXPECT_EQ(policy_text(context().policy, "http://127.0.0.1:4000", {hash, "'sha256-x'"}),
              "default-src 'self'; "
              "img-src 'self' asset: http://127.0.0.1:4000 data: blob:; "
              "media-src 'self' asset: http://127.0.0.1:4000 blob:; "
              "frame-src 'self' asset: http://127.0.0.1:4000; "
              "style-src 'self' 'unsafe-inline'; "
              "script-src 'self' 'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=' 'sha256-x'");
}

TEST(ShellContext, InjectedScriptsInOrderWithTheirValuesFilledIn) {
    ASSERT_EQ(context().injected_scripts.size(), 3u);
    EXPECT_EQ(context().injected_scripts[0].name, "core.js");
    EXPECT_EQ(context().injected_scripts[1].name, "dialog.js");
    EXPECT_EQ(context().injected_scripts[2].name, "opener.js");
    // Each of the three values passed here must appear in core.js as a double-quoted string
    // literal.
    auto scripts = finish_injected_scripts(context(), "tarnwick://localhost", "http://127.0.0.1:9/s3cret/", "70ce2");
    ASSERT_EQ(scripts.size(), 3u);
    EXPECT_NE(scripts[0].find("\"http://127.0.0.1:9/s3cret/\""), std::string::npos);
    EXPECT_NE(scripts[0].find("\"tarnwick://localhost\""), std::string::npos);
    EXPECT_NE(scripts[0].find("\"70ce2\""), std::string::npos);
    // No script may keep a quoted string that starts with $, so every quoted placeholder of that
    // form was filled in.
    for (const std::string& script : scripts) EXPECT_EQ(script.find("\"$"), std::string::npos);
    // A value holding a double quote could end its string literal and add script text, so the
    // whole call throws instead of returning any script.
    EXPECT_THROW(finish_injected_scripts(context(), "x", "http://a/\";alert(1);//", "t"), std::runtime_error);
}

TEST(ShellContext, PackageVersionIsParsed) {
    const SemVer& version = context().package.version;
    EXPECT_EQ(context().package.name, "Tarnwick");
    EXPECT_EQ(context().package.package_name, "tarnwick");
    EXPECT_TRUE(context().package.authors.empty());
    // The literals are unsigned so that the tuple types match the version fields.
    EXPECT_EQ(std::tuple(version.major, version.minor, version.patch), std::tuple(0u, 3u, 0u));
    EXPECT_EQ(version.pre_release, "");
    EXPECT_EQ(version.build, "");
}

TEST(ShellContext, SemanticVersions) {
    struct Case {
        std::string_view text;
        bool valid;
        SemVer expected;
    };
    // The refused texts cover fewer or more than three numbers, a leading zero in a number or
    // numeric pre-release part, an empty pre-release, build or dotted part, non-ASCII or non-digit
    // text, the empty text, and a major one past the 64-bit unsigned range, which must be refused
    // rather than wrap.
    const Case cases[] = {
        {"0.3.0", true, {0, 3, 0, "", ""}},
        {"10.20.30", true, {10, 20, 30, "", ""}},
        {"1.2.3-alpha.1", true, {1, 2, 3, "alpha.1", ""}},
        {"1.2.3-rc-1+build.5", true, {1, 2, 3, "rc-1", "build.5"}},
        {"1.0.0+001", true, {1, 0, 0, "", "001"}},
        {"1.2", false, {}},
        {"1.2.3.4", false, {}},
        {"01.2.3", false, {}},
        {"1.2.3-", false, {}},
        {"1.2.3-01", false, {}},
        {"1.2.3-a..b", false, {}},
        {"1.2.3+", false, {}},
        {"1.2.3-ä", false, {}},
        {"a.b.c", false, {}},
        {"", false, {}},
        {"18446744073709551616.0.0", false, {}},
    };
    for (const Case& c : cases) {
        auto version = parse_semver(c.text);
        ASSERT_EQ(version.has_value(), c.valid) << c.text;
        if (!c.valid) {
            // Every refusal message quotes the text it refused.
            EXPECT_NE(version.error().find(std::string(c.text)), std::string::npos);
            continue;
        }
        EXPECT_EQ(std::tuple(version->major, version->minor, version->patch),
                  std::tuple(c.expected.major, c.expected.minor, c.expected.patch)) << c.text;
        EXPECT_EQ(version->pre_release, c.expected.pre_release) << c.text;
        EXPECT_EQ(version->build, c.expected.build) << c.text;
    }
}

TEST(ShellContext, EmbeddedFileLookupIsExact) {
    // Keys start with "/" and must match exactly: the lookup adds no slash, folds no case and
    // trims no trailing slash, as the three misses below show.
    ASSERT_TRUE(embedded_file(context().embedded_files, "/index.html").has_value());
    EXPECT_NE(embedded_file(context().embedded_files, "/index.html")->find("<html"), std::string_view::npos);
    EXPECT_FALSE(embedded_file(context().embedded_files, "index.html").has_value());
    EXPECT_FALSE(embedded_file(context().embedded_files, "/Index.html").has_value());
    EXPECT_FALSE(embedded_file(context().embedded_files, "/index.html/").has_value());
    // at() throws if the page has no entry, so this also checks that index.html was scanned, even
    // though it has no inline script hashes.
    EXPECT_TRUE(context().inline_script_hashes.at("/index.html").empty());
}

TEST(ShellContext, DefaultIconIsThePixelsOfTheIconFile) {
    // 32 × 32 pixels × 4 bytes (RGBA) = 4096, which makes each packed row 128 bytes.
    ASSERT_EQ(context().default_icon_rgba.size(), 4096u);
    GError* error = nullptr;
    GdkPixbuf* file = gdk_pixbuf_new_from_file(TARNWICK_SOURCE_DIR "/icons/32x32.png", &error);
    ASSERT_NE(file, nullptr) << (error ? error->message : "");
    ASSERT_EQ(gdk_pixbuf_get_width(file), 32);
    ASSERT_EQ(gdk_pixbuf_get_n_channels(file), 4);
    const guint8* pixels = gdk_pixbuf_read_pixels(file);
    int stride = gdk_pixbuf_get_rowstride(file);
    // Rows are compared one at a time because the pixbuf's rowstride may add padding past 128
    // bytes, while the context's buffer is packed.
    for (int row = 0; row < 32; ++row)
        ASSERT_EQ(std::memcmp(pixels + row * stride, context().default_icon_rgba.data() + row * 128, 128), 0) << row;
    g_object_unref(file);
}

}  // namespace

TEST(ChannelToken, FreshTokensAreLongRandomAndDiffer) {
    auto first = new_channel_token();
    auto second = new_channel_token();
    ASSERT_TRUE(first && second);
    // Tokens are lowercase hex, two characters for each random byte.
    EXPECT_EQ(first->size(), 2 * CHANNEL_TOKEN_BYTES);
    EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*first, *second);
}

// A match needs the same length and the same bytes. Case counts, an embedded NUL does not end the
// comparison, and an empty expected token matches nothing, not even an empty one.
TEST(ChannelToken, OnlyTheWholeTokenMatches) {
    const std::string token = "3f9a0c1e";
    struct Case {
        std::string_view token, sent;
        bool matches;
    } cases[] = {
        {token, "3f9a0c1e", true},   {token, "", false},          {token, "3f9a0c1", false},
        {token, "3f9a0c1e0", false}, {token, "3f9a0c1f", false},  {token, "4f9a0c1e", false},
        {token, "3F9A0C1E", false},  {"", "", false},             {token, std::string_view("3f9a\0c1e", 8), false},
    };
    // The sent text is streamed so a failure names its case.
    for (const Case& c : cases) EXPECT_EQ(channel_token_matches(c.token, c.sent), c.matches) << c.sent;
}
