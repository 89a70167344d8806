// Module-private: the per-format decoders behind decode_image, each taking the whole file in memory.
// Every decoder checks the full pixel buffer against IMAGE_MEMORY_LIMIT before it decodes a pixel.
#pragma once

#include <cstdint>
#include <span>

#include "image/image.h"

namespace image_detail {

using Bytes = std::span<const std::uint8_t>;

// The memory-limit check every decoder makes from its header: width × height × bytes per pixel.
bool over_memory_limit(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel);

Result<Image> decode_png(Bytes bytes);
Result<Image> decode_gif(Bytes bytes);
Result<Image> decode_tiff(Bytes bytes);
Result<Image> decode_webp(Bytes bytes);
Result<Image> decode_qoi(Bytes bytes);
Result<Image> decode_ico(Bytes bytes);
// BMP, TGA, Radiance HDR and binary PNM through stb_image; `format` names the format in error texts.
Result<Image> decode_stb(Bytes bytes, const char* format);

}  // namespace image_detail
