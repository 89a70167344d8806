// JSON texts as ASCII script literals: one pass that copies runs of plain bytes, escapes every
// character beyond ASCII and checks that nothing but data can reach the script.
#include "shell/json_literal.h"

#include <cctype>
#include <cstdint>

#include "lib/large_pages.h"

namespace {

constexpr std::string_view PROTO_KEY = "__proto__";

void put_escape(std::string& out, std::uint32_t unit) {
    static constexpr char HEX[] = "0123456789abcdef";
    const char escape[6] = {'\\', 'u', HEX[(unit >> 12) & 15], HEX[(unit >> 8) & 15], HEX[(unit >> 4) & 15], HEX[unit & 15]};
    out.append(escape, sizeof escape);
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes the UTF-8 sequence at `at` (its lead byte is beyond ASCII) and writes its escapes; false for
// a sequence that is cut short, overlong, a surrogate or beyond U+10FFFF.
bool put_character(std::string& out, std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || at + length > text.size()) return false;
    std::uint32_t code = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto byte = static_cast<unsigned char>(text[at + k]);
        if (!is_continuation(byte)) return false;
        code = (code << 6) | (byte & 0x3F);
    }
    static constexpr std::uint32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < SMALLEST[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    if (code >= 0x10000) {
        code -= 0x10000;
        put_escape(out, 0xD800 + (code >> 10));
        put_escape(out, 0xDC00 + (code & 0x3FF));
    } else {
        put_escape(out, code);
    }
    at += length;
    return true;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Copies the string that starts at the quote at `at`; `escaped` tells whether it held an escape.
bool put_string(std::string& out, std::string_view text, std::size_t& at, bool& escaped) {
    out += '"';
    ++at;
    escaped = false;
    while (at < text.size()) {
        const std::size_t run = at;
        while (at < text.size()) {
            const auto byte = static_cast<unsigned char>(text[at]);
            if (byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\') break;
            ++at;
        }
        out.append(text.data() + run, at - run);
        if (at == text.size()) return false;
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte == '"') {
            out += '"';
            ++at;
            return true;
        }
        if (byte < 0x20) return false;
        if (byte >= 0x80) {
            if (!put_character(out, text, at)) return false;
            continue;
        }
        // A backslash: only JSON's own escapes, which mean the same in a script.
        if (at + 1 >= text.size()) return false;
        const char kind = text[at + 1];
        std::size_t length = 2;
        if (kind == 'u') {
            if (at + 6 > text.size()) return false;
            for (std::size_t k = 2; k < 6; ++k)
                if (!is_hex(text[at + k])) return false;
            length = 6;
        } else if (std::string_view("\"\\/bfnrt").find(kind) == std::string_view::npos) {
            return false;
        }
        out.append(text.data() + at, length);
        at += length;
        escaped = true;
    }
    return false;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A number starts with its sign or a digit; only then may its point, exponent and exponent sign follow.
bool is_number_part(char c) { return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

bool starts_word(std::string_view text, std::size_t at, std::string_view word) { return text.substr(at, word.size()) == word; }

}  // namespace

bool append_json_as_script_literal(std::string& out, std::string_view json) {
    reserve_large(out, out.size() + json.size() + json.size() / 8);
    std::size_t at = 0;
    while (at < json.size()) {
        const char c = json[at];
        if (c == '"') {
            const std::size_t start = at;
            bool escaped = false;
            if (!put_string(out, json, at, escaped)) return false;
            std::size_t next = at;
            while (next < json.size() && is_space(json[next])) ++next;
            const bool is_key = next < json.size() && json[next] == ':';
            if (is_key && (escaped || json.substr(start + 1, at - start - 2) == PROTO_KEY)) return false;
            continue;
        }
        if (c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || c == ':' || is_space(c)) {
            out += c;
            ++at;
            continue;
        }
        if (c == '-' || is_digit(c)) {
            const std::size_t start = at;
            while (at < json.size() && is_number_part(json[at])) ++at;
            out.append(json.data() + start, at - start);
            continue;
        }
        std::string_view word;
        for (std::string_view literal : {"true", "false", "null"})
            if (starts_word(json, at, literal)) word = literal;
        if (word.empty()) return false;
        at += word.size();
        // "nulltrue" or "null1" would be a name to look up, not two tokens.
        if (at < json.size() && (std::isalnum(static_cast<unsigned char>(json[at])) || json[at] == '_' || json[at] == '$'))
            return false;
        out += word;
    }
    return true;
}
