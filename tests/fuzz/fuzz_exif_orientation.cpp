// libFuzzer target: the EXIF orientation lookup on arbitrary bytes; it must answer, never fail.
#include <cstddef>
#include <cstdint>

#include "image/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint32_t orientation = exif_orientation(MemorySource(std::span<const std::uint8_t>(data, size)));
    (void)orientation;
    return 0;
}
