// File names as text. Linux allows any bytes but "/" and NUL in a name, while the index, the payload,
// the log and the page carry text; this is the one reversible form between the two, its JSON writer and
// the JSON reading that accepts it back from the page.
//
// A name that is valid UTF-8 is its own text. In any other name, every byte b that is not part of a
// valid UTF-8 sequence becomes the lone surrogate U+DC00+b (U+DC80 to U+DCFF), held in the text as its
// three bytes ED B2 80 to ED B3 BF. Valid UTF-8 never holds those bytes, so no real name ever takes the
// form, a valid name keeps its row, hash and id, and the original bytes come back exactly.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The text of a name or path given as the system's bytes.
std::string name_text(std::string_view bytes);
void append_name_text(std::string& out, std::string_view bytes);

// The system's bytes of a text made by name_text; any other text passes unchanged. An escaped byte is
// never "/" or NUL, so the result holds those only where the text does.
std::string name_bytes(std::string_view text);

// The same two turns for paths: the text of a path, and the path a text names.
std::string path_text(const std::filesystem::path& path);
std::filesystem::path system_path(std::string_view text);

// The byte escaped at `text[at]` (its three bytes begin there), if one is.
std::optional<unsigned char> escaped_byte_at(std::string_view text, std::size_t at);

// True when the text is valid UTF-8 but for escaped bytes (U+DC80..U+DCFF in their three-byte form).
bool is_name_text(std::string_view text);

// The text as one JSON string: standard escaping, an escaped byte as "\udcXX" (a JavaScript string
// keeps it as it is), and any other byte that is not UTF-8 as U+FFFD.
std::string json_string(std::string_view text);
void append_json_string(std::string& out, std::string_view text);

// nlohmann::json::parse, except that a lone "\udc80".."\udcff" in a string (the page's JSON.stringify
// writes an escaped byte so, and nlohmann's reader refuses a lone surrogate) gives that escaped byte in
// the parsed text. The callback is nlohmann's parser callback, handed each event as the reader sees it.
// Throws what nlohmann::json::parse throws for every other fault.
nlohmann::json parse_json_with_escaped_bytes(std::string_view text,
                                             const nlohmann::json::parser_callback_t& callback = nullptr);
