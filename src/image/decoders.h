// Module-private: the per-format decoders behind decode_image, each taking the whole file in memory.
// Every decoder checks the full pixel buffer against IMAGE_MEMORY_LIMIT before it decodes a pixel.
#pragma once

#include <cstdint>
#include <span>

#include "image/image.h"

namespace image_detail {

using Bytes = std::span<const std::uint8_t>;

// The fuzz build lowers the limit so that its inputs stay fast; everything else uses the real one.
#ifdef TARNWICK_FUZZ_MEMORY_LIMIT
inline constexpr std::uint64_t DECODE_MEMORY_LIMIT = TARNWICK_FUZZ_MEMORY_LIMIT;
#else
inline constexpr std::uint64_t DECODE_MEMORY_LIMIT = IMAGE_MEMORY_LIMIT;
#endif

// Texts shared by the decoders and byte sources (the format's name is added by format_error_text).
inline constexpr const char* SHORT_READ_TEXT = "failed to fill whole buffer";
inline constexpr const char* HEADER_TOO_SHORT_TEXT = "header too short";
inline constexpr const char* INVALID_HEADER_TEXT = "invalid image header";
inline constexpr const char* FILE_TOO_LARGE_TEXT = "file too large";
inline constexpr const char* NO_IMAGE_TEXT = "no image in the file";

// An image around a buffer from malloc (stb_image, qoi.h), taken over without a copy.
Image adopt_image(std::uint32_t width, std::uint32_t height, PixelLayout layout, void* pixels);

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
