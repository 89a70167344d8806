// Byte ranges of HTTP Range headers (module-private), as the asset server answers them.
#pragma once

#include <cstdint>
#include <vector>

struct Span {
    std::int64_t start = 0;
    std::int64_t end = 0;  // inclusive
};

enum class RangeKind { Whole, Partial, Unsatisfiable };

struct RangeAnswer {
    RangeKind kind = RangeKind::Whole;
    std::vector<Span> spans;  // Partial: the satisfiable ranges, in the order asked for
};

// A Range header (or none) against a file of `size` bytes. A malformed header is ignored (the whole
// file is answered); ranges that start past the end are dropped, and when none is left the request
// is unsatisfiable.
RangeAnswer parse_range(const char* header, std::int64_t size);

// Overlapping and adjacent ranges merged (HTTP allows it), so no byte is sent twice. Each merged range
// takes the place of its earliest member: the parts keep the order they were asked for in.
std::vector<Span> coalesce(const std::vector<Span>& spans);

// The one span that covers all of them.
Span covering_span(const std::vector<Span>& spans);
