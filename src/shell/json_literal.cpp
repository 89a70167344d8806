// JSON texts as ASCII script literals: one pass that follows JSON's grammar, so that nothing but one
// value can reach the script, copies the text in runs that only a character beyond ASCII interrupts
// (for its escapes), and finds where a large answer can be cut into parts.
#include "shell/json_literal.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "lib/large_pages.h"

namespace {

constexpr std::string_view PROTO_KEY = "__proto__";

// The text read and the literal written. Everything is copied as it stands but the characters beyond
// ASCII, so a place in the text has its place in the literal moved by what their escapes added.
struct Copy {
    std::string& out;
    std::string_view text;
    std::size_t out_start;
    std::size_t copied = 0;  // the text before this is in `out`
    std::size_t added = 0;   // bytes the escapes added

    std::size_t written_at(std::size_t at) const { return out_start + at + added; }
    void copy_to(std::size_t at) {
        out.append(text.data() + copied, at - copied);
        copied = at;
    }
};

void put_escape(std::string& out, std::uint32_t unit) {
    static constexpr char HEX[] = "0123456789abcdef";
    const char escape[6] = {'\\', 'u', HEX[(unit >> 12) & 15], HEX[(unit >> 8) & 15], HEX[(unit >> 4) & 15], HEX[unit & 15]};
    out.append(escape, sizeof escape);
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes the UTF-8 sequence at `at` (its lead byte is beyond ASCII) and writes its escapes in its
// place; false for a sequence that is cut short, overlong, a surrogate or beyond U+10FFFF.
bool put_character(Copy& copy, std::size_t& at) {
    const std::string_view text = copy.text;
    const auto lead = static_cast<unsigned char>(text[at]);
    // 11110xxx leads four bytes; 11111xxx leads none.
    std::size_t length = lead >= 0xF8 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || at + length > text.size()) return false;
    std::uint32_t code = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto byte = static_cast<unsigned char>(text[at + k]);
        if (!is_continuation(byte)) return false;
        code = (code << 6) | (byte & 0x3F);
    }
    static constexpr std::uint32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < SMALLEST[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    copy.copy_to(at);
    if (code >= 0x10000) {
        code -= 0x10000;
        put_escape(copy.out, 0xD800 + (code >> 10));
        put_escape(copy.out, 0xDC00 + (code & 0x3FF));
        copy.added += 12 - length;
    } else {
        put_escape(copy.out, code);
        copy.added += 6 - length;
    }
    at += length;
    copy.copied = at;
    return true;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads the string that starts at the quote at `at`; `escaped` tells whether it held an escape.
bool take_string(Copy& copy, std::size_t& at, bool& escaped) {
    const std::string_view text = copy.text;
    ++at;
    escaped = false;
    while (at < text.size()) {
        while (at < text.size()) {
            const auto byte = static_cast<unsigned char>(text[at]);
            if (byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\') break;
            ++at;
        }
        if (at == text.size()) return false;
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte == '"') {
            ++at;
            return true;
        }
        if (byte < 0x20) return false;
        if (byte >= 0x80) {
            if (!put_character(copy, at)) return false;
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
        at += length;
        escaped = true;
    }
    return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool take_digits(std::string_view text, std::size_t& at) {
    const std::size_t start = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    return at > start;
}

// A number as JSON writes it: a script would read "1-2" or "01" otherwise, or not at all.
bool take_number(std::string_view text, std::size_t& at) {
    if (text[at] == '-') ++at;
    if (at < text.size() && text[at] == '0') ++at;
    else if (!take_digits(text, at)) return false;
    if (at < text.size() && text[at] == '.' && !take_digits(text, ++at)) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        if (!take_digits(text, at)) return false;
    }
    return true;
}

// true, false or null, and nothing after it that would make it a longer name ("nulltrue", "null1").
bool take_word(std::string_view text, std::size_t& at) {
    std::string_view word;
    for (std::string_view literal : {"true", "false", "null"})
        if (text.substr(at, literal.size()) == literal) word = literal;
    if (word.empty()) return false;
    at += word.size();
    return at == text.size() ||
           !(std::isalnum(static_cast<unsigned char>(text[at])) || text[at] == '_' || text[at] == '$');
}

// What may come next between two tokens; a value may come in the first two. Only one JSON value is a
// literal whose script means that value: "[1],[2]" would be the second list, "" no value at all.
enum class Expect : std::uint8_t { Value, ValueOrClose, Key, KeyOrClose, Colon, CommaOrClose };

bool expects_value(Expect expect) { return expect <= Expect::ValueOrClose; }

// Follows the members of a top-level object as they are written, for the longest array member.
struct MemberWatch {
    std::size_t run_bytes;
    std::vector<std::string> keys;  // the top-level keys, as written
    std::optional<LongestMember> current;
    bool current_has_element = false;
    std::size_t run_start = 0;
    std::optional<LongestMember> longest;
    // The runs of the first member cut are heard as they are written; `heard_open` is its '['.
    const RunHeard* heard = nullptr;
    std::optional<std::size_t> heard_open;
    Copy* copy = nullptr;
    std::size_t token_text_at = 0;  // the current token's place in the text
};

// A run of the member being written is heard when that member is the first one cut; the text before
// the run's end is put into the literal first.
void hear_run(MemberWatch& watch, std::size_t begin, std::size_t end) {
    if (!watch.heard) return;
    if (!watch.heard_open) watch.heard_open = watch.current->open;
    if (*watch.heard_open != watch.current->open) return;
    watch.copy->copy_to(watch.token_text_at);
    (*watch.heard)(watch.copy->out, begin, end);
}

// Called, in a text whose outer value is an object, with each token that the grammar has taken while
// inside that object (`open` is "{") or directly inside one of its members (`open` is two long): the
// opening bracket of a member at the depth it opens, its closing one at the depth it returns to, and
// the commas and elements between. `at` is the token's place in the literal.
void watch_token(MemberWatch& watch, std::string_view open, char token, std::size_t at) {
    if (token == '[' && open.size() == 2) {
        watch.current = LongestMember{watch.keys.back(), at, 0, {}};
        watch.current_has_element = false;
        watch.run_start = at + 1;
        return;
    }
    if (!watch.current) return;
    if (open.size() == 1 && token == ']') {
        LongestMember& member = *watch.current;
        member.close = at;
        member.runs.emplace_back(watch.run_start, at);
        if (watch.heard_open == member.open) hear_run(watch, watch.run_start, at);
        const bool longer = !watch.longest || member.close - member.open > watch.longest->close - watch.longest->open;
        if (watch.current_has_element && longer) watch.longest = std::move(member);
        watch.current.reset();
    } else if (open.size() == 2 && token == ',') {
        if (at - watch.run_start < watch.run_bytes) return;
        watch.current->runs.emplace_back(watch.run_start, at);
        hear_run(watch, watch.run_start, at);
        watch.run_start = at + 1;
    } else {
        watch.current_has_element = true;
    }
}

std::optional<LongestMember> longest_member(MemberWatch& watch) {
    if (!watch.longest) return std::nullopt;
    const auto times = std::count(watch.keys.begin(), watch.keys.end(), watch.longest->key);
    return times == 1 ? std::move(watch.longest) : std::nullopt;
}

// Reads the text token by token; false at the first thing that may not be there.
bool write_literal(Copy& copy, MemberWatch* watch) {
    const std::string_view json = copy.text;
    std::string open;  // '{' or '[' of each container the text is inside
    Expect expect = Expect::Value;
    auto watched = [&](char token, std::size_t written, std::size_t text_at) {
        if (!watch || open.empty() || open.size() > 2 || open[0] != '{') return;
        watch->token_text_at = text_at;
        watch_token(*watch, open, token, written);
    };
    std::size_t at = 0;
    while (at < json.size()) {
        const char c = json[at];
        const std::size_t start = at;
        const std::size_t written = copy.written_at(at);  // before the escapes of this token
        switch (c) {
            case ' ': case '\t': case '\n': case '\r':
                ++at;
                continue;
            case '"': {
                const bool is_key = expect == Expect::Key || expect == Expect::KeyOrClose;
                if (!is_key && !expects_value(expect)) return false;
                bool escaped = false;
                if (!take_string(copy, at, escaped)) return false;
                if (!is_key) {
                    expect = Expect::CommaOrClose;
                    watched('"', written, start);
                    continue;
                }
                // A key with escapes is refused, so the text's key is the one a script reads.
                if (escaped || json.substr(start + 1, at - start - 2) == PROTO_KEY) return false;
                if (watch && open == "{") {
                    copy.copy_to(at);
                    watch->keys.push_back(copy.out.substr(written + 1, copy.out.size() - written - 2));
                }
                expect = Expect::Colon;
                continue;
            }
            case ',':
                if (expect != Expect::CommaOrClose || open.empty()) return false;
                expect = open.back() == '{' ? Expect::Key : Expect::Value;
                break;
            case ':':
                if (expect != Expect::Colon) return false;
                expect = Expect::Value;
                break;
            case '[': case '{':
                if (!expects_value(expect)) return false;
                open.push_back(c);
                expect = c == '{' ? Expect::KeyOrClose : Expect::ValueOrClose;
                break;
            case ']': case '}': {
                const char opener = c == '}' ? '{' : '[';
                const Expect empty = c == '}' ? Expect::KeyOrClose : Expect::ValueOrClose;
                if (open.empty() || open.back() != opener || (expect != Expect::CommaOrClose && expect != empty)) return false;
                open.pop_back();
                expect = Expect::CommaOrClose;
                break;
            }
            default:
                if (!expects_value(expect)) return false;
                if (!(c == '-' || is_digit(c) ? take_number(json, at) : take_word(json, at))) return false;
                expect = Expect::CommaOrClose;
                watched('0', written, start);
                continue;
        }
        ++at;
        watched(c, written, start);
    }
    // After the outer value nothing is left open, and a comma or a close would have been next.
    return open.empty() && expect == Expect::CommaOrClose;
}

}  // namespace

bool append_json_as_script_literal(std::string& out, std::string_view json, std::size_t run_bytes,
                                   std::optional<LongestMember>* member, const RunHeard* heard) {
    reserve_large(out, out.size() + json.size() + json.size() / 8);
    Copy copy{out, json, out.size()};
    MemberWatch watch{run_bytes, {}, std::nullopt, false, 0, std::nullopt};
    watch.heard = heard;
    watch.copy = &copy;
    if (!write_literal(copy, member ? &watch : nullptr)) return false;
    copy.copy_to(json.size());
    if (member) *member = longest_member(watch);
    return true;
}
