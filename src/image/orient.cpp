// EXIF orientations 2 to 8 applied to a decoded image, pixel by pixel in any layout.
#include <algorithm>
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

// Square tiles keep both the rows read and the columns written (for the turning orientations) in cache.
constexpr std::uint32_t TILE = 64;

template <std::size_t BYTES>
void move_pixels(const Image& from, Image& to, std::uint32_t orientation) {
    const std::uint8_t* source = from.pixels.get();
    std::uint8_t* target = to.pixels.get();
    for (std::uint32_t ty = 0; ty < from.height; ty += TILE) {
        std::uint32_t y_end = std::min(from.height, ty + TILE);
        for (std::uint32_t tx = 0; tx < from.width; tx += TILE) {
            std::uint32_t x_end = std::min(from.width, tx + TILE);
            for (std::uint32_t y = ty; y < y_end; ++y) {
                const std::uint8_t* row = source + std::size_t{from.width} * BYTES * y;
                for (std::uint32_t x = tx; x < x_end; ++x) {
                    Place at = place(orientation, x, y, from.width, from.height);
                    std::memcpy(target + (std::size_t{at.y} * to.width + at.x) * BYTES, row + std::size_t{x} * BYTES,
                                BYTES);
                }
            }
        }
    }
}

}  // namespace

Image orient_image(Image image, std::uint32_t orientation) {
    if (orientation < 2 || orientation > 8) return image;
    bool swaps = orientation >= 5;
    Image out = make_image(swaps ? image.height : image.width, swaps ? image.width : image.height, image.layout);
    // One instance per pixel size (1 to 4 channels of 1, 2 or 4 bytes), so each copy is a fixed-size move.
    switch (image.pixel_bytes()) {
        case 1: move_pixels<1>(image, out, orientation); break;
        case 2: move_pixels<2>(image, out, orientation); break;
        case 3: move_pixels<3>(image, out, orientation); break;
        case 4: move_pixels<4>(image, out, orientation); break;
        case 6: move_pixels<6>(image, out, orientation); break;
        case 8: move_pixels<8>(image, out, orientation); break;
        case 12: move_pixels<12>(image, out, orientation); break;
        default: move_pixels<16>(image, out, orientation); break;
    }
    return out;
}
