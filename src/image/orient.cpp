// EXIF orientations 2 to 8 applied to a decoded image, pixel by pixel in any layout.
#include <cstring>

#include "image/image.h"

namespace {

// Where the source pixel (x, y) of a w × h image lands for each orientation, in the output's coordinates.
struct Place {
    std::uint32_t x, y;
};

Place place(std::uint32_t orientation, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    switch (orientation) {
        case 2: return {w - 1 - x, y};          // mirror left-right
        case 3: return {w - 1 - x, h - 1 - y};  // rotate 180°
        case 4: return {x, h - 1 - y};          // mirror top-bottom
        case 5: return {y, x};                  // rotate 90° clockwise, then mirror left-right (transpose)
        case 6: return {h - 1 - y, x};          // rotate 90° clockwise
        case 7: return {h - 1 - y, w - 1 - x};  // rotate 270° clockwise, then mirror left-right (transverse)
        default: return {y, w - 1 - x};         // 8: rotate 270° clockwise
    }
}

}  // namespace

Image orient_image(Image image, std::uint32_t orientation) {
    if (orientation < 2 || orientation > 8) return image;
    bool swaps = orientation >= 5;
    Image out = make_image(swaps ? image.height : image.width, swaps ? image.width : image.height, image.layout);
    std::size_t bytes = image.pixel_bytes();
    const std::uint8_t* source = image.pixels.get();
    std::uint8_t* target = out.pixels.get();
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* row = source + image.row_bytes() * y;
        for (std::uint32_t x = 0; x < image.width; ++x) {
            Place to = place(orientation, x, y, image.width, image.height);
            std::memcpy(target + (std::size_t{to.y} * out.width + to.x) * bytes, row + std::size_t{x} * bytes, bytes);
        }
    }
    return out;
}
