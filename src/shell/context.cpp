// The compiled shell configuration: identity, the window record, the content security policy, the
// asset scope, packaging lists, package information and the injected scripts, built into ShellContext.
#include <openssl/evp.h>

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>

#include "shell/embedded_data.h"
#include "shell/shell.h"

namespace {

// These constants feed build_shell_context; VERSION_TEXT must pass parse_semver, or building the
// context throws.
constexpr std::string_view IDENTIFIER = "com.brelvix.tarnwick";
constexpr std::string_view PRODUCT_NAME = "Tarnwick";
constexpr std::string_view VERSION_TEXT = "0.3.0";
constexpr std::string_view PACKAGE_NAME = "tarnwick";
constexpr std::string_view LONG_DISPLAY_NAME = "Tarnwick 素材库";
constexpr std::string_view MANIFESTS_PATH = "/permissions/manifests.json";
constexpr std::string_view CAPABILITY_PATH = "/capabilities/main.json";
constexpr const char* BAD_VERSION_TEXT = "\"{}\" is not a semantic version";

// Injection order matters: the dialog and opener scripts extend the object the core script makes.
constexpr std::string_view INJECTED_SCRIPT_PATHS[] = {"/core.js", "/dialog.js", "/opener.js"};

// The only window build_shell_context puts into the context. Its title is the product name, and it
// opens at 1360 by 900 but cannot be made smaller than 900 by 600.
WindowConfig main_window() {
    return WindowConfig{.label = "main",
                        .page = "index.html",
                        .title = std::string(PRODUCT_NAME),
                        .width = 1360,
                        .height = 900,
                        .min_width = 900,
                        .min_height = 600,
                        .centred = true,
                        .dark = true};
}

std::vector<PolicyDirective> content_policy() {
    // ASSET_ORIGIN_SOURCE is kept here as a placeholder source. policy_text swaps it for the asset
    // origin it is given.
    std::string origin(ASSET_ORIGIN_SOURCE);
    return {
        {"default-src", {"'self'"}},
        {"img-src", {"'self'", "asset:", origin, "data:", "blob:"}},
        {"media-src", {"'self'", "asset:", origin, "blob:"}},
        {"frame-src", {"'self'", "asset:", origin}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"script-src", {"'self'"}},
    };
}

// Throws instead of returning nothing, so build_shell_context fails at once when a compiled-in
// file it needs is absent.
std::string_view required_file(EmbeddedFiles files, std::string_view path) {
    auto bytes = embedded_file(files, path);
    if (!bytes) throw std::runtime_error(fmt::format("compiled-in file {} is missing", path));
    return *bytes;
}

bool is_alphanumeric_or_hyphen(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A number of the core part: digits without a leading zero (except "0" itself), fitting 64 bits.
std::optional<std::uint64_t> core_number(std::string_view text) {
    // Rejects empty text, text with non-digits and text with a leading zero: "007" fails, while
    // "0" and "7" pass. A number above 2^64 − 1 makes from_chars report out of range, which also
    // yields nullopt.
    if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-]; numeric ones of a pre-release have no leading zero.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero) {
    // Splits on each dot, so an empty text or a leading, trailing or doubled dot gives an empty
    // part and fails. With the flag set, "rc.01" fails but "rc.1" and "01a" pass, because only
    // all-digit parts are checked for a leading zero.
    if (text.empty()) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) return false;
        for (char c : part)
            if (!is_alphanumeric_or_hyphen(c)) return false;
        if (numeric_without_leading_zero && is_digits(part) && part.size() > 1 && part[0] == '0') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

std::string base64(const unsigned char* bytes, std::size_t size) {
    // Each 3 input bytes become 4 characters, rounded up: a 32-byte SHA-256 digest gives 4 × 11 =
    // 44 characters. The string is then cut to the count EVP_EncodeBlock reports.
    std::string out(4 * ((size + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

void replace_all(std::string& text, std::string_view mark, std::string_view value) {
    // The next search starts after the inserted value, so a value that itself contains the mark is
    // not replaced again.
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
        text.replace(at, mark.size(), value);
}

// A JavaScript string literal of a text that holds no quote, backslash or control character
// (origins and asset bases are ASCII URL texts).
std::string js_string(std::string_view text) {
    // Throws instead of escaping, so a value that would need escaping never reaches a script.
    for (char c : text)
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) throw std::runtime_error("unsafe script value");
    return fmt::format("\"{}\"", text);
}

}  // namespace

// Searches the table in order for an exact path. The first match wins, and a path that is not in
// the table gives nullopt.
std::optional<std::string_view> embedded_file(EmbeddedFiles files, std::string_view path) {
    for (const EmbeddedFile& file : files)
        if (file.path == path) return file.bytes;
    return std::nullopt;
}

Result<SemVer> parse_semver(std::string_view text) {
    auto bad = [&] { return fail(fmt::format(fmt::runtime(BAD_VERSION_TEXT), text)); };
    SemVer version;
    std::string_view rest = text;
    // The build part is cut off first, at the first plus, so a hyphen inside it is not read as a
    // pre-release. The pre-release is then whatever follows the first hyphen of what remains. For
    // example, "1.2.3-rc.1+b.5" gives build "b.5", pre_release "rc.1" and core "1.2.3".
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        version.build = std::string(rest.substr(plus + 1));
        if (!valid_identifiers(version.build, false)) return bad();
        rest = rest.substr(0, plus);
    }
    if (auto hyphen = rest.find('-'); hyphen != std::string_view::npos) {
        version.pre_release = std::string(rest.substr(hyphen + 1));
        if (!valid_identifiers(version.pre_release, true)) return bad();
        rest = rest.substr(0, hyphen);
    }
    std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    for (int index = 0; index < 3; ++index) {
        auto dot = rest.find('.');
        if ((index < 2) == (dot == std::string_view::npos)) return bad();
        auto number = core_number(rest.substr(0, dot));
        if (!number) return bad();
        *parts[index] = *number;
        rest = index < 2 ? rest.substr(dot + 1) : std::string_view{};
    }
    return version;
}

std::string script_hash_source(std::string_view script) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(script.data(), script.size(), digest, &size, EVP_sha256(), nullptr);
    // Gives a hash source over the script's exact bytes, in the 'sha256-<base64>' form that a
    // script-src directive accepts.
    return fmt::format("'sha256-{}'", base64(digest, size));
}

std::string policy_text(const std::vector<PolicyDirective>& policy, std::string_view asset_origin,
                        const std::vector<std::string>& script_hashes) {
    std::vector<std::string> directives;
    for (const PolicyDirective& directive : policy) {
        std::string text = directive.name;
        for (const std::string& source : directive.sources)
            text += " " + (source == ASSET_ORIGIN_SOURCE ? std::string(asset_origin) : source);
        if (directive.name == "script-src")
            for (const std::string& hash : script_hashes) text += " " + hash;
        directives.push_back(std::move(text));
    }
    return fmt::format("{}", fmt::join(directives, "; "));
}

std::vector<std::string> finish_injected_scripts(const ShellContext& context, std::string_view page_origin,
                                                 std::string_view asset_base, std::string_view channel_token) {
    std::vector<std::string> out;
    for (const InjectedScript& script : context.injected_scripts) {
        std::string text = script.source;
        // Every occurrence of each mark is replaced by a quoted literal. Each script is copied
        // first, so the sources kept in the context still hold their marks and can be finished
        // again with other values.
        replace_all(text, ASSET_BASE_MARK, js_string(asset_base));
        replace_all(text, PAGE_ORIGIN_MARK, js_string(page_origin));
        replace_all(text, CHANNEL_TOKEN_MARK, js_string(channel_token));
        out.push_back(std::move(text));
    }
    return out;
}

ShellContext build_shell_context(EmbeddedFiles files) {
    ShellContext context;
    context.identifier = IDENTIFIER;
    context.product_name = PRODUCT_NAME;
    context.version = VERSION_TEXT;
    context.frontend_dist = "../ui";
    context.windows = {main_window()};
    context.policy = content_policy();
    // Of the data directory the page loads only thumbnails and preview copies; the index database and
    // the web view's own storage beside them stay out of the asset protocol's reach.
    context.asset_scope = {"$APPDATA/thumbs/**", "$APPDATA/previews/**", "$APPLOCALDATA/thumbs/**",
                           "$APPLOCALDATA/previews/**"};
    context.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                          "icons/icon.ico"};
    context.external_programs = {"binaries/ffmpeg", "binaries/ffprobe"};
    context.macos_minimum_system_version = "10.13";
    context.ios_minimum_system_version = "14.0";

    // The constant version is checked on every build; a malformed VERSION_TEXT throws with
    // parse_semver's message.
    auto version = parse_semver(VERSION_TEXT);
    if (!version) throw std::runtime_error(version.error());
    context.package = PackageInfo{std::string(PRODUCT_NAME), *version, {}, std::string(LONG_DISPLAY_NAME),
                                  std::string(PACKAGE_NAME)};

    // Permissions are resolved from the two compiled-in JSON files. A missing file or a failed
    // resolve throws, so a context is never returned without permissions.
    auto permissions = resolve_permissions(required_file(CONFIG_FILES, MANIFESTS_PATH),
                                           required_file(CONFIG_FILES, CAPABILITY_PATH));
    if (!permissions) throw std::runtime_error(permissions.error());
    context.permissions = std::move(*permissions);

    context.embedded_files = files;
    for (const EmbeddedFile& file : files)
        if (file.path.ends_with(".html")) context.inline_script_hashes[std::string(file.path)] = {};
    std::string_view icon = required_file(ICON_FILES, "/32x32.rgba");
    // The icon must be raw RGBA, four bytes per pixel, in a square of side DEFAULT_ICON_SIZE. With
    // a side of 32, for example, the file must hold exactly 4096 bytes.
    if (icon.size() != 4 * DEFAULT_ICON_SIZE * DEFAULT_ICON_SIZE) throw std::runtime_error("default icon has the wrong size");
    context.default_icon_rgba = {reinterpret_cast<const std::uint8_t*>(icon.data()), icon.size()};
    for (std::string_view path : INJECTED_SCRIPT_PATHS)
        context.injected_scripts.push_back({std::string(path.substr(1)), std::string(required_file(SHELL_SCRIPTS, path))});
    return context;
}
