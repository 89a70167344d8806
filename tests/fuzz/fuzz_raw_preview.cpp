// libFuzzer target: raw_preview on arbitrary bytes held in memory.
#include <cstddef>
#include <cstdint>

#include "rawprev/rawprev.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Result<Image> image = raw_preview_from(MemorySource(std::span<const std::uint8_t>(data, size)), {size % 2 ? 64u : 0u});
    (void)image;
    return 0;
}
