// The scan module: categories and path keys, library ids, the folder scan and its progress events.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

struct Category {
    std::string_view code;
    std::string_view name;
    std::string_view color;
    std::initializer_list<std::string_view> ext_list;
};

// The ten categories; a row's index is the stored asset.cat, so the order is part of the stored format.
extern const std::array<Category, 10> CATEGORIES;

// The category index of a lower-case extension; 9 (other) when no row lists it.
unsigned category_of(std::string_view ext);

// The first 16 lower-case hexadecimal digits of the MD5 digest of the text's bytes.
std::string short_hash(std::string_view text);

// The library id: short_hash of the folder's canonical path text (invalid UTF-8 replaced by U+FFFD),
// or of the path as given when it cannot be made canonical.
std::string library_id(std::string_view path);

struct CommandCall;
// The command scan_library: takes libId, starts the scan thread and answers null at once.
void scan_library(CommandCall call);
