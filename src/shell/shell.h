// The desktop shell's public face: the application entry, the compiled shell configuration
// (ShellContext), the permission set, the asset protocol's allow-list and URL rules. Nothing here
// includes GTK or WebKit, so the unit tests reach all of it without a display.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

// The application entry: builds the shell and runs its event loop on the calling (main) thread. Never
// returns: once the loop has ended the process ends at once with success, while threads of the core
// may still run; a fatal start-up error ends it with a failure status. A launch on a data directory
// that a running instance holds ends with success as soon as that instance has presented its window.
[[noreturn]] void run_app(int argc, char** argv);

// ---------------------------------------------------------------------------------------------
// Embedded files: page files, injected scripts and configuration data, compiled in at build time.

struct EmbeddedFile {
    std::string_view path;  // with a leading slash, e.g. "/index.html"
    std::string_view bytes;
};
using EmbeddedFiles = std::span<const EmbeddedFile>;

// The page files of ui/, generated at build time.
extern const EmbeddedFiles EMBEDDED_FILES;

// The entry whose path equals `path` exactly (case-sensitive, leading slash), or nothing.
std::optional<std::string_view> embedded_file(EmbeddedFiles files, std::string_view path);

// ---------------------------------------------------------------------------------------------
// Semantic versions: numbers separated by dots, an optional pre-release after "-" and build after "+".

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build;
};

// The version of `text`, or an error naming the text when it is no semantic version.
Result<SemVer> parse_semver(std::string_view text);

// ---------------------------------------------------------------------------------------------
// The permission set for the shell's built-in commands ("plugin:<facility>|<command>").

enum class PageKind { Local, Remote };

struct Grant {
    bool local_only = true;
    std::vector<std::string> windows;  // window label patterns
};

struct PermissionSet {
    std::map<std::string, Grant> allowed;  // full command name -> its grant
    std::map<std::string, Grant> denied;
    bool app_has_access_list = false;
    // For refusals: the permissions that would allow a command, by full command name.
    std::map<std::string, std::vector<std::string>> allowed_by;
};

// Resolves the capability (JSON text) against the facility manifests (JSON text of one object keyed
// by facility). Fails with the reason when the data is malformed or names an unknown permission.
Result<PermissionSet> resolve_permissions(std::string_view manifests_json, std::string_view capability_json);

// Whether a built-in command may run for the calling window and page; else the refusal naming it.
Result<void> check_builtin(const PermissionSet& set, std::string_view full_name, std::string_view window_label,
                           PageKind page);

// A built-in command's name split into facility and command; nothing when it is not of that form.
struct BuiltinName {
    std::string facility;
    std::string command;
};
std::optional<BuiltinName> split_builtin(std::string_view full_name);

// The shell's error for a built-in command of a facility that is not registered.
std::string unknown_facility_text(std::string_view facility);

// ---------------------------------------------------------------------------------------------
// The compiled configuration.

struct WindowConfig {
    std::string label;
    std::string page;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool centred = false;
    bool dark = false;
};

struct PolicyDirective {
    std::string name;
    std::vector<std::string> sources;  // ASSET_ORIGIN_SOURCE stands for the asset protocol's origin
};

// In a policy source list: replaced by the asset protocol's origin when the policy text is made.
inline constexpr std::string_view ASSET_ORIGIN_SOURCE = "$ASSET_ORIGIN";

struct PackageInfo {
    std::string name;
    SemVer version;
    std::vector<std::string> authors;
    std::string description;
    std::string package_name;
};

struct InjectedScript {
    std::string name;
    std::string source;  // may hold the marks below, filled in by the shell
};

inline constexpr std::string_view ASSET_BASE_MARK = "\"$ASSET_BASE\"";
inline constexpr std::string_view PAGE_ORIGIN_MARK = "\"$PAGE_ORIGIN\"";
inline constexpr std::string_view CHANNEL_TOKEN_MARK = "\"$CHANNEL_TOKEN\"";

struct ShellContext {
    std::string identifier;
    std::string product_name;
    std::string version;
    std::string frontend_dist;
    std::vector<WindowConfig> windows;
    std::vector<PolicyDirective> policy;
    std::vector<std::string> asset_scope;
    std::vector<std::string> icon_files;
    std::vector<std::string> external_programs;
    std::string macos_minimum_system_version;
    std::string ios_minimum_system_version;
    EmbeddedFiles embedded_files;
    std::map<std::string, std::vector<std::string>> inline_script_hashes;  // per HTML file; none for ours
    std::span<const std::uint8_t> default_icon_rgba;                       // 32 x 32, RGBA, not premultiplied
    PackageInfo package;
    PermissionSet permissions;
    std::vector<InjectedScript> injected_scripts;
};

inline constexpr int DEFAULT_ICON_SIZE = 32;

// Builds the configuration from constants and the embedded page files. Called once per process on
// the configuration thread; data compiled in that does not parse ends the building abnormally
// (std::runtime_error).
ShellContext build_shell_context(EmbeddedFiles files);

// The scripts with their marks replaced, in injection order.
std::vector<std::string> finish_injected_scripts(const ShellContext& context, std::string_view page_origin,
                                                 std::string_view asset_base, std::string_view channel_token);

// The command channel's proof of origin: a token that only the main frame's core script holds and
// sends with every call. A new one is CHANNEL_TOKEN_BYTES from the system's random source, written
// as lower-case hexadecimal; fails with the reason when the source gives none.
inline constexpr std::size_t CHANNEL_TOKEN_BYTES = 32;
Result<std::string> new_channel_token();
// Whether `sent` is `token`, in a time that does not tell how much of it was right. An empty token
// matches nothing.
bool channel_token_matches(std::string_view token, std::string_view sent);

// "'sha256-<Base64 of the digest>'" of a script's text.
std::string script_hash_source(std::string_view script);

// The policy text: directives joined by "; ", names and sources by single blanks, the asset origin
// filled in and the hashes appended to "script-src".
std::string policy_text(const std::vector<PolicyDirective>& policy, std::string_view asset_origin,
                        const std::vector<std::string>& script_hashes);

// ---------------------------------------------------------------------------------------------
// The asset protocol's allow-list. (Its URLs are built by the page-side script and decoded by the
// HTTP server; see asset_server.h.)

// The allow-list: folders whose contents the asset protocol serves. Grows, never shrinks; safe to
// use from any thread.
class AssetAllowList {
public:
    // Adds a pattern "<absolute folder>/**" (the folder and everything below it) or an exact
    // absolute path. Fails, adding nothing, for any other form.
    Result<void> add_pattern(std::string_view pattern);
    // The file to open for a requested absolute path, with every link and ".." resolved the way the
    // system resolves them; nothing when refused. Both the lexically normalised request and that
    // resolved path must lie inside an allowed entry, so ".." cannot climb out and a link out of
    // every allowed folder is refused. Only the answered path may be opened.
    std::optional<std::filesystem::path> checked(const std::filesystem::path& file) const;
    bool allows(const std::filesystem::path& file) const { return checked(file).has_value(); }
    // Whatever entry a request matches, nothing inside `folder` (the data directory) is answered but
    // what lies in its sub-folders named in `served`. The folder is recognised by device and inode
    // among the resolved path's folders, so a link, another spelling or a bind mount is caught too.
    void keep_private(const std::filesystem::path& folder, std::vector<std::string> served);
    // The entry that holds the path as written (the deepest one), as text, or the empty text; looks
    // at no disk, so it is safe where a hung drive must not hold anything up.
    std::string entry_holding(const std::filesystem::path& file) const;

private:
    struct Entry {
        std::filesystem::path path;
        bool recursive = false;
    };
    struct PrivateFolder {
        std::filesystem::path path;
        std::vector<std::string> served;
    };
    bool is_private(const std::filesystem::path& resolved) const;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::optional<PrivateFolder> private_;
};

// "/a//b/./c/../d" -> "/a/b/d"; ".." at the root stays at the root. Only absolute paths are valid.
std::optional<std::filesystem::path> normalise_absolute(std::string_view path);

// The scope entries with "$APPDATA" and "$APPLOCALDATA" replaced by the data directory.
std::vector<std::string> resolve_scope(const std::vector<std::string>& scope, const std::filesystem::path& data_dir);
