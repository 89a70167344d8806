// The category table and the path keys: category_of, short_hash, library_id, and the two text helpers
// the walk and the previews need (lossy UTF-8 and Unicode lower-casing). Pure functions of their input;
// nothing here reaches the database or the log; of ours it uses only the name form of names.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

// One row of the category table. Its index in CATEGORIES is the value stored in asset.cat.
struct Category {
    std::string_view code;
    std::string_view name;
    std::string_view color;
    std::span<const std::string_view> ext_list;
};

// The ten categories. The row order is part of the stored format and never changes.
extern const std::array<Category, 10> CATEGORIES;
inline constexpr unsigned CATEGORY_OTHER = 9;

// The index of the first row that lists `ext` (lower case, no dot), compared byte for byte; 9 otherwise.
unsigned category_of(std::string_view ext);

// The first 16 lower-case hex digits of the MD5 digest of the text's bytes.
std::string short_hash(std::string_view text);

// short_hash of the folder's canonical path text (names.h); of the text as given when the folder it
// names cannot be canonicalised.
std::string library_id(std::string_view path);

// The bytes as UTF-8 text, every maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Full Unicode lower-casing of UTF-8 text (ASCII takes a fast path); escaped bytes stay as they are.
std::string lower_case(std::string_view text);
