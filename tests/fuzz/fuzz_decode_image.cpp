// libFuzzer target: decode_image on arbitrary bytes, with the extension fallback and the fit hint both
// exercised. Any input must end in an image or an error text.
#include <cstddef>
#include <cstdint>

#include "image/image.h"

namespace {

// The extension stands in for the file name when no signature matches; the first byte picks it, so
// a real file used as a seed keeps its bytes. TGA has no signature: its seeds carry an image id whose
// length, the first byte, picks "tga" (6, 16, 26).
constexpr const char* EXTENSIONS[] = {"jpg", "png", "gif", "bmp", "tif", "ico", "tga", "qoi", "webp", "avif"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    const char* ext = EXTENSIONS[size ? data[0] % std::size(EXTENSIONS) : 0];
    DecodeHint hint{size % 2 ? 64u : 0u};
    Result<Image> image = decode_image(bytes, ext, hint);
    if (image && image->width <= 4096 && image->height <= 4096) {
        Image turned = orient_image(std::move(*image), size % 9);
        Image small = shrink_image(turned, fit_size(turned.width, turned.height, 32));
        (void)small;
    }
    return 0;
}
