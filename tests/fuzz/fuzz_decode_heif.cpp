// libFuzzer target: the HEIF decode through libheif on arbitrary bytes, after the content check that
// decides whether a .heic file reaches it. Any input must end in an image or an error text.
#include <cstddef>
#include <cstdint>

#include "image/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Result<Image> image = decode_heif(std::span<const std::uint8_t>(data, size));
    if (image && image->width <= 4096 && image->height <= 4096) {
        Image small = shrink_image(*image, fit_size(image->width, image->height, 32));
        (void)small;
    }
    return 0;
}
