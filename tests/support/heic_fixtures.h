// HEIC files made in the test: through libheif's own encoder (x265), which writes the rotation and
// mirroring boxes a phone writes for a turned photo, and through heif-enc, the command-line encoder
// that turns JPEG and PNG files into HEIC. Also a picture of four coloured quadrants whose corners
// show which way a decoded image stands.
#pragma once

#include <libheif/heif.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "image/image.h"
#include "tools/tools.h"

namespace heic {

// How write_heic stores the picture. `orientation` (EXIF numbering, 1 to 8) becomes the file's
// rotation and mirroring boxes: the pixels are stored as given and are to be shown turned.
// `crop_by_grid` is libheif's default of cropping a padded picture through a one-tile grid.
struct Form {
    std::uint32_t orientation = 1;
    bool crop_by_grid = true;
};

// Encodes an 8-bit RGB image as a HEIC file at quality 90, creating its folders; false when libheif
// could not.
inline bool write_heic(const std::filesystem::path& path, const Image& rgb, Form form = {}) {
    if (rgb.layout != PixelLayout::Rgb8) return false;
    std::filesystem::create_directories(path.parent_path());
    heif_context* context = heif_context_alloc();
    heif_image* image = nullptr;
    heif_encoder* encoder = nullptr;
    heif_encoding_options* options = heif_encoding_options_alloc();
    bool written = false;
    const int width = static_cast<int>(rgb.width), height = static_cast<int>(rgb.height);
    if (heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image).code == heif_error_Ok &&
        heif_image_add_plane(image, heif_channel_interleaved, width, height, 8).code == heif_error_Ok &&
        heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code == heif_error_Ok) {
        int stride = 0;
        std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
        for (std::uint32_t y = 0; y < rgb.height; ++y)
            std::copy_n(rgb.pixels.get() + y * rgb.row_bytes(), rgb.row_bytes(), plane + y * stride);
        heif_encoder_set_lossy_quality(encoder, 90);
        options->image_orientation = static_cast<heif_orientation>(form.orientation);
        options->macOS_compatibility_workaround = form.crop_by_grid;
        written = heif_context_encode_image(context, image, encoder, options, nullptr).code == heif_error_Ok &&
                  heif_context_write_to_file(context, path.c_str()).code == heif_error_Ok;
    }
    if (encoder) heif_encoder_release(encoder);
    if (image) heif_image_release(image);
    heif_encoding_options_free(options);
    heif_context_free(context);
    return written;
}

// Runs heif-enc with the arguments (an input picture, "-o" and the output among them); false when it
// could not start or failed.
inline bool heif_enc(const std::vector<std::string>& args) {
    ChildOptions options = capturing("/usr/bin/heif-enc");
    options.args = args;
    options.time_limit = std::chrono::seconds(60);
    Result<ChildResult> ran = run_child(options);
    return ran && ran->succeeded();
}

inline constexpr std::array<std::uint8_t, 3> RED = {230, 30, 30}, GREEN = {30, 200, 30}, BLUE = {30, 30, 230},
                                              WHITE = {240, 240, 240};

// RED top left, GREEN top right, BLUE bottom left, WHITE bottom right.
inline Image quadrants(std::uint32_t width, std::uint32_t height) {
    Image image = make_image(width, height, PixelLayout::Rgb8);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto& colour = y < height / 2 ? (x < width / 2 ? RED : GREEN) : (x < width / 2 ? BLUE : WHITE);
            std::copy(colour.begin(), colour.end(), image.pixels.get() + y * image.row_bytes() + 3 * x);
        }
    return image;
}

// The names of the quadrant colours nearest to the image's four corners, read a little inside them
// (a lossy codec blurs the edges): top left, top right, bottom left, bottom right, as "RGBW" letters.
inline std::string corners(const Image& image) {
    if (image.layout != PixelLayout::Rgb8 || image.width < 8 || image.height < 8) return "?";
    const std::pair<char, std::array<std::uint8_t, 3>> named[] = {{'R', RED}, {'G', GREEN}, {'B', BLUE}, {'W', WHITE}};
    const std::uint32_t in_x = image.width / 8, in_y = image.height / 8;
    std::string out;
    for (auto [x, y] : {std::pair{in_x, in_y}, std::pair{image.width - 1 - in_x, in_y},
                        std::pair{in_x, image.height - 1 - in_y}, std::pair{image.width - 1 - in_x, image.height - 1 - in_y}}) {
        const std::uint8_t* p = image.pixels.get() + y * image.row_bytes() + 3 * x;
        char nearest = '?';
        int best = 1 << 30;
        for (const auto& [letter, colour] : named) {
            int distance = 0;
            for (int c = 0; c < 3; ++c) distance += std::abs(int{p[c]} - int{colour[c]});
            if (distance < best) best = distance, nearest = letter;
        }
        out += nearest;
    }
    return out;
}

}  // namespace heic
