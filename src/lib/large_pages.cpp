// The huge-page hint for large buffers.
#include "lib/large_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace {
constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
}  // namespace

// Rounds the start up and the end down to 2 MiB. For example, start 0x1F0000 with size 5 MiB
// advises 0x200000 to 0x600000, which is 4 MiB.
void advise_huge_pages(void* start, std::size_t size) {
    const auto begin = reinterpret_cast<std::uintptr_t>(start);
    const std::uintptr_t first = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t end = (begin + size) & ~(HUGE_PAGE - 1);
    if (end <= first) return;
    madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}
