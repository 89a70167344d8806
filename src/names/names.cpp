// File names as text: the escaped form of bytes that are not UTF-8 (each as U+DC00+byte), its turning
// back into bytes, its JSON writer, and the JSON reading that takes a page's "\udcXX" back.
#include "names/names.h"

#include <optional>

namespace {

constexpr unsigned char ESCAPE_LEAD = 0xED;
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
// A noncharacter, which Unicode keeps for a program's internal use: marks an escaped byte while
// nlohmann's reader, which refuses a lone surrogate, reads the page's text.
constexpr std::string_view MARK_ESCAPE = "\\ufdd0";
constexpr std::string_view MARK_UTF8 = "\xEF\xB7\x90";

unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// The length of the valid UTF-8 sequence at `i` (no overlong form, no surrogate, nothing above
// U+10FFFF), or 0 when none starts there.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const unsigned char lead = byte_at(s, i);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) length = 3, low = 0xA0;
    else if (lead == 0xED) length = 3, high = 0x9F;
    else if (lead >= 0xE1 && lead <= 0xEF) length = 3;
    else if (lead == 0xF0) length = 4, low = 0x90;
    else if (lead == 0xF4) length = 4, high = 0x8F;
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    else return 0;
    if (i + length > s.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char c = byte_at(s, i + k);
        if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return 0;
    }
    return length;
}

void append_escape(std::string& out, unsigned char byte) {
    out.push_back(static_cast<char>(ESCAPE_LEAD));
    out.push_back(static_cast<char>(byte >= 0xC0 ? 0xB3 : 0xB2));
    out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
}

constexpr char HEX[] = "0123456789abcdef";

void append_hex_escape(std::string& out, std::string_view prefix, unsigned char byte) {
    out.append(prefix);
    out.push_back(HEX[byte >> 4]);
    out.push_back(HEX[byte & 0x0F]);
}

void append_control(std::string& out, unsigned char c) {
    switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: append_hex_escape(out, "\\u00", c);
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a "\uXXXX" escape at `i`, if one is written there.
std::optional<unsigned> unicode_escape_at(std::string_view s, std::size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
    unsigned value = 0;
    for (std::size_t k = 2; k < 6; ++k) {
        const int digit = hex_value(s[i + k]);
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return value;
}

// The JSON text with every lone "\udc80".."\udcff" in a string written as the mark and "\u00XX", and
// every U+FDD0 that stood there (raw or escaped) as two marks, so that the reading can be undone
// exactly. None when the text holds no such escape.
std::optional<std::string> marked_json(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 16);
    bool in_string = false, after_high = false, marked = false;
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (!in_string) {
            in_string = c == '"';
            out.push_back(c);
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = after_high = false;
            out.push_back(c);
            ++i;
            continue;
        }
        if (s.substr(i, MARK_UTF8.size()) == MARK_UTF8) {
            out.append(MARK_ESCAPE).append(MARK_ESCAPE);
            i += MARK_UTF8.size();
            after_high = false;
            continue;
        }
        const std::optional<unsigned> unit = unicode_escape_at(s, i);
        if (unit && *unit >= 0xDC80 && *unit <= 0xDCFF && !after_high) {
            out.append(MARK_ESCAPE);
            append_hex_escape(out, "\\u00", static_cast<unsigned char>(*unit & 0xFF));
            marked = true;
        } else if (unit && *unit == 0xFDD0) {
            out.append(MARK_ESCAPE).append(MARK_ESCAPE);
        } else if (unit) {
            out.append(s.substr(i, 6));
        }
        if (unit) {
            after_high = *unit >= 0xD800 && *unit <= 0xDBFF;
            i += 6;
            continue;
        }
        after_high = false;
        // Any other escape is copied whole, so that its second character is never read as a quote.
        const std::size_t length = c == '\\' && i + 1 < s.size() ? 2 : 1;
        out.append(s.substr(i, length));
        i += length;
    }
    if (!marked) return std::nullopt;
    return out;
}

// Undoes the marks in one parsed text: two marks are one U+FDD0, a mark and U+0080..U+00FF the byte.
std::string unmarked(const std::string& text) {
    if (text.find(MARK_UTF8) == std::string::npos) return text;
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, MARK_UTF8.size(), MARK_UTF8) != 0) {
            out.push_back(text[i++]);
            continue;
        }
        i += MARK_UTF8.size();
        if (text.compare(i, MARK_UTF8.size(), MARK_UTF8) == 0) {
            out.append(MARK_UTF8);
            i += MARK_UTF8.size();
        } else if (i + 2 <= text.size() && (byte_at(text, i) == 0xC2 || byte_at(text, i) == 0xC3)) {
            append_escape(out, static_cast<unsigned char>((byte_at(text, i) == 0xC3 ? 0xC0 : 0x80) |
                                                          (byte_at(text, i + 1) & 0x3F)));
            i += 2;
        }
    }
    return out;
}

nlohmann::json unmarked(const nlohmann::json& value) {
    if (value.is_string()) return unmarked(value.get_ref<const std::string&>());
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const nlohmann::json& element : value) out.push_back(unmarked(element));
        return out;
    }
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [key, element] : value.items()) out[unmarked(key)] = unmarked(element);
        return out;
    }
    return value;
}

}  // namespace

std::optional<unsigned char> escaped_byte_at(std::string_view s, std::size_t i) {
    if (i + 3 > s.size() || byte_at(s, i) != ESCAPE_LEAD) return std::nullopt;
    const unsigned char second = byte_at(s, i + 1), third = byte_at(s, i + 2);
    if ((second != 0xB2 && second != 0xB3) || third < 0x80 || third > 0xBF) return std::nullopt;
    return static_cast<unsigned char>(0x80 | ((second & 1) << 6) | (third & 0x3F));
}

void append_name_text(std::string& out, std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = utf8_sequence(bytes, i);
        if (length) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            append_escape(out, byte_at(bytes, i++));
        }
    }
}

std::string name_text(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    append_name_text(text, bytes);
    return text;
}

std::string name_bytes(std::string_view text) {
    if (text.find(static_cast<char>(ESCAPE_LEAD)) == std::string_view::npos) return std::string(text);
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (const auto byte = escaped_byte_at(text, i)) {
            bytes.push_back(static_cast<char>(*byte));
            i += 3;
        } else {
            bytes.push_back(text[i++]);
        }
    }
    return bytes;
}

std::string path_text(const std::filesystem::path& path) { return name_text(path.native()); }

std::filesystem::path system_path(std::string_view text) { return std::filesystem::path(name_bytes(text)); }

bool is_name_text(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t length = utf8_sequence(text, i)) i += length;
        else if (escaped_byte_at(text, i)) i += 3;
        else return false;
    }
    return true;
}

void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = byte_at(text, i);
        if (c < 0x20 || c == '"' || c == '\\') {
            append_control(out, c);
            ++i;
        } else if (const std::size_t length = utf8_sequence(text, i)) {
            out.append(text.substr(i, length));
            i += length;
        } else if (const auto byte = escaped_byte_at(text, i)) {
            append_hex_escape(out, "\\udc", *byte);
            i += 3;
        } else {
            out.append(REPLACEMENT);
            ++i;
        }
    }
    out.push_back('"');
}

std::string json_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_json_string(out, text);
    return out;
}

namespace {

// Whether a "\udcXX" escape (in either letter case) is written anywhere in the text.
bool may_hold_low_surrogate(std::string_view text) {
    for (std::size_t at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 2)) {
        if (at + 3 < text.size() && (text[at + 2] | 0x20) == 'd' && (text[at + 3] | 0x20) == 'c') return true;
    }
    return false;
}

}  // namespace

nlohmann::json parse_json_with_escaped_bytes(std::string_view text, const nlohmann::json::parser_callback_t& callback) {
    const std::optional<std::string> marked = may_hold_low_surrogate(text) ? marked_json(text) : std::nullopt;
    if (!marked) return nlohmann::json::parse(text, callback);
    return unmarked(nlohmann::json::parse(*marked, callback));
}
