// Parsing of HTTP Range headers ("bytes=a-b", "a-", "-n", comma-separated) against a file size.
#include "shell/byte_ranges.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Accepts only unsigned decimal digits, at most 18 of them, so std::stoll can never overflow the
// 64-bit result or throw.
std::optional<std::int64_t> number(std::string_view digits) {
    if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return std::stoll(std::string(digits));
}

// One element against a file of `size` bytes: nothing when it is malformed, an empty span when it
// is unsatisfiable.
std::optional<std::optional<Span>> parse_element(std::string_view text, std::int64_t size) {
    while (text.starts_with(' ')) text.remove_prefix(1);
    while (text.ends_with(' ')) text.remove_suffix(1);
    auto hyphen = text.find('-');
    if (hyphen == std::string_view::npos) return std::nullopt;
    std::string_view first = text.substr(0, hyphen), last = text.substr(hyphen + 1);
    if (first.empty()) {
        auto suffix = number(last);
        if (!suffix) return std::nullopt;
        // A zero suffix, or any suffix of an empty file, leaves no bytes to send, so the element
        // is unsatisfiable rather than malformed.
        if (*suffix == 0 || size == 0) return std::optional<Span>{};
        // A suffix longer than the file clamps to its start: "-500" on a 300-byte file gives
        // {0,299}, and on a 1000-byte file {500,999}.
        return std::optional<Span>{Span{std::max<std::int64_t>(0, size - *suffix), size - 1}};
    }
    auto start = number(first);
    // For an open end ("a-") the start stands in for the end, so the order check below passes
    // before the end becomes the last byte.
    auto end = last.empty() ? start : number(last);
    if (!start || !end || *end < *start) return std::nullopt;
    if (*start >= size) return std::optional<Span>{};
    if (last.empty()) end = size - 1;
    // An end past the file is clipped: "0-999" on a 100-byte file gives {0,99}.
    return std::optional<Span>{Span{*start, std::min(*end, size - 1)}};
}

}  // namespace

RangeAnswer parse_range(const char* header, std::int64_t size) {
    if (!header) return {};
    std::string_view text = header;
    if (!text.starts_with("bytes=")) return {};
    text.remove_prefix(6);
    RangeAnswer answer{RangeKind::Partial, {}};
    while (true) {
        auto comma = text.find(',');
        auto element = parse_element(text.substr(0, comma), size);
        // One malformed element voids the whole header, so the answer falls back to the whole
        // file.
        if (!element) return {};
        if (*element) answer.spans.push_back(**element);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (answer.spans.empty()) answer.kind = RangeKind::Unsatisfiable;
    return answer;
}

// The spans must not be empty, since the cover starts from the first.
Span covering_span(const std::vector<Span>& spans) {
    Span cover = spans.front();
    for (const Span& span : spans) {
        cover.start = std::min(cover.start, span.start);
        cover.end = std::max(cover.end, span.end);
    }
    return cover;
}

std::vector<Span> coalesce(const std::vector<Span>& spans) {
    std::vector<std::size_t> by_start(spans.size());
    std::iota(by_start.begin(), by_start.end(), std::size_t{0});
    std::stable_sort(by_start.begin(), by_start.end(),
                     [&](std::size_t a, std::size_t b) { return spans[a].start < spans[b].start; });
    struct Merged {
        Span span;
        std::size_t first_asked;
    };
    std::vector<Merged> merged;
    for (std::size_t index : by_start) {
        const Span& span = spans[index];
        // The +1 also merges adjacent spans: {0,4} and {5,9} become {0,9}.
        if (!merged.empty() && span.start <= merged.back().span.end + 1) {
            merged.back().span.end = std::max(merged.back().span.end, span.end);
            merged.back().first_asked = std::min(merged.back().first_asked, index);
        } else {
            merged.push_back({span, index});
        }
    }
    // Restores the asked order by earliest member: asked [{20,29},{0,4},{3,9}] yields
    // [{20,29},{0,9}].
    std::sort(merged.begin(), merged.end(), [](const Merged& a, const Merged& b) { return a.first_asked < b.first_asked; });
    std::vector<Span> out;
    for (const Merged& part : merged) out.push_back(part.span);
    return out;
}
