// The shell's own compiled-in tables besides the page files: its injected scripts, the permission
// data of config/ and the default window icon's pixels. Generated at build time by embed.cmake.
#pragma once

#include "shell/shell.h"

extern const EmbeddedFiles SHELL_SCRIPTS;  // "/core.js", "/dialog.js", "/opener.js"
extern const EmbeddedFiles CONFIG_FILES;   // "/permissions/manifests.json", "/capabilities/main.json"
extern const EmbeddedFiles ICON_FILES;     // "/32x32.rgba"
