// The permission set as resolved from config/: its size, what the main window's own page may call,
// what it may not, and what malformed permission data does.
#include <gtest/gtest.h>

#include "shell/shell.h"

namespace {

// This builds its own context in a function-local static and returns a reference to its
// permissions, which stays valid for the rest of the program.
const PermissionSet& permissions() {
    static const ShellContext built = build_shell_context(EMBEDDED_FILES);
    return built.permissions;
}

TEST(ShellPermissions, ResolvedMapHoldsNinetySixCommandsForTheMainWindowOnly) {
    // All 96 resolved grants must be built-in commands that are local only and limited to the
    // window "main". Nothing is denied and there is no app access list.
    EXPECT_EQ(permissions().allowed.size(), 96u);
    EXPECT_TRUE(permissions().denied.empty());
    EXPECT_FALSE(permissions().app_has_access_list);
    for (const auto& [name, grant] : permissions().allowed) {
        EXPECT_TRUE(name.starts_with("plugin:")) << name;
        EXPECT_TRUE(grant.local_only) << name;
        EXPECT_EQ(grant.windows, std::vector<std::string>{"main"}) << name;
    }
}

TEST(ShellPermissions, WhatTheMainPageMayCall) {
    const char* granted[] = {"plugin:event|listen", "plugin:event|unlisten",         "plugin:event|emit",
                             "plugin:dialog|open",  "plugin:opener|open_path",       "plugin:opener|reveal_item_in_dir",
                             "plugin:window|start_dragging", "plugin:window|title", "plugin:app|version"};
    // check_builtin returns a value on success, so has_value() means the call is allowed.
    for (const char* name : granted)
        EXPECT_TRUE(check_builtin(permissions(), name, "main", PageKind::Local).has_value()) << name;
}

TEST(ShellPermissions, RefusalsNameTheCommand) {
    const char* refused[] = {"plugin:dialog|save", "plugin:dialog|message", "plugin:dialog|ask",
                             "plugin:opener|open_url", "plugin:window|set_size", "plugin:window|close",
                             "plugin:webview|create_webview", "plugin:app|app_hide", "plugin:nope|thing"};
    for (const char* name : refused) {
        auto result = check_builtin(permissions(), name, "main", PageKind::Local);
        ASSERT_FALSE(result.has_value()) << name;
        // Each refusal's text contains the command name. For dialog|save it also names the
        // permission "dialog:allow-save" that would grant it.
        EXPECT_NE(result.error().find(name), std::string::npos) << result.error();
    }
    EXPECT_NE(check_builtin(permissions(), "plugin:dialog|save", "main", PageKind::Local).error().find("dialog:allow-save"),
              std::string::npos);
}

TEST(ShellPermissions, OtherWindowsAndRemotePagesGetNoBuiltinCommand) {
    // Window labels are matched whole ("mainx" and "" fail), and a remote page is refused even in
    // the main window.
    EXPECT_FALSE(check_builtin(permissions(), "plugin:dialog|open", "second", PageKind::Local).has_value());
    EXPECT_FALSE(check_builtin(permissions(), "plugin:dialog|open", "mainx", PageKind::Local).has_value());
    EXPECT_FALSE(check_builtin(permissions(), "plugin:dialog|open", "main", PageKind::Remote).has_value());
    EXPECT_FALSE(check_builtin(permissions(), "plugin:event|listen", "", PageKind::Local).has_value());
}

TEST(ShellPermissions, BuiltinNamesSplitIntoFacilityAndCommand) {
    auto name = split_builtin("plugin:dialog|open");
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(name->facility, "dialog");
    EXPECT_EQ(name->command, "open");
    // A name needs the "plugin:" prefix and a "|" between facility and command.
    EXPECT_FALSE(split_builtin("load_payload").has_value());
    EXPECT_FALSE(split_builtin("plugin:dialog").has_value());
    EXPECT_NE(unknown_facility_text("nope").find("nope"), std::string::npos);
}

TEST(ShellPermissions, MalformedDataFailsTheBuilding) {
    const char* manifests = R"({"dialog": {"commands": ["open"], "sets": {"default": ["allow-open"]}}})";
    struct Case {
        const char* capability;
        const char* named;
    };
    // Each case pairs a bad capability with text its error must contain: an unknown permission, an
    // unknown facility, a window name with an unclosed bracket, an empty window list, and JSON cut
    // short.
    const Case cases[] = {
        {R"({"windows": ["main"], "permissions": ["dialog:allow-close"]})", "dialog:allow-close"},
        {R"({"windows": ["main"], "permissions": ["fs:default"]})", "fs:default"},
        {R"({"windows": ["ma[in"], "permissions": ["dialog:default"]})", "ma[in"},
        {R"({"windows": [], "permissions": ["dialog:default"]})", "window"},
        {R"({"windows": ["main"], "permissions": [)", "parse"},
    };
    for (const Case& c : cases) {
        auto set = resolve_permissions(manifests, c.capability);
        ASSERT_FALSE(set.has_value()) << c.capability;
        EXPECT_NE(set.error().find(c.named), std::string::npos) << set.error();
    }
    // The manifest's default set expands to allow-open alone, so exactly one command is allowed.
    auto good = resolve_permissions(manifests, R"({"windows": ["main"], "permissions": ["dialog:default"]})");
    ASSERT_TRUE(good.has_value()) << good.error();
    EXPECT_EQ(good->allowed.size(), 1u);
}

}  // namespace
