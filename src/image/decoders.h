// Module-private: the per-format decoders behind decode_image, each taking the whole file in memory.
// Every decoder checks the full pixel buffer against IMAGE_MEMORY_LIMIT before it decodes a pixel, and
// builds the whole image from bytes present in the file or fails: none pads a cut file.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "image/image.h"

namespace image_detail {

using Bytes = std::span<const std::uint8_t>;

// The fuzz build lowers the limit so that its inputs stay fast; everything else uses the real one.
#ifdef TARNWICK_FUZZ_MEMORY_LIMIT
inline constexpr std::uint64_t DECODE_MEMORY_LIMIT = TARNWICK_FUZZ_MEMORY_LIMIT;
#else
inline constexpr std::uint64_t DECODE_MEMORY_LIMIT = IMAGE_MEMORY_LIMIT;
#endif

// The formats' names in error texts.
inline constexpr const char* JPEG_NAME = "JPEG";
inline constexpr const char* PNG_NAME = "PNG";
inline constexpr const char* GIF_NAME = "GIF";
inline constexpr const char* WEBP_NAME = "WebP";
inline constexpr const char* TIFF_NAME = "TIFF";
inline constexpr const char* DDS_NAME = "DDS";
inline constexpr const char* BMP_NAME = "BMP";
inline constexpr const char* ICO_NAME = "ICO";
inline constexpr const char* HDR_NAME = "HDR";
inline constexpr const char* AVIF_NAME = "AVIF";
inline constexpr const char* OPENEXR_NAME = "OpenEXR";
inline constexpr const char* QOI_NAME = "QOI";
inline constexpr const char* PNM_NAME = "PNM";
inline constexpr const char* FARBFELD_NAME = "Farbfeld";
inline constexpr const char* TGA_NAME = "TGA";
inline constexpr const char* HEIF_NAME = "HEIF";
inline constexpr const char* UNKNOWN_NAME = "unknown";  // neither signature nor extension told

// Texts shared by the decoders and byte sources (the format's name is added by format_error_text).
inline constexpr const char* SHORT_READ_TEXT = "failed to fill whole buffer";
inline constexpr const char* EMPTY_FILE_TEXT = "file is empty";
inline constexpr const char* HEADER_TOO_SHORT_TEXT = "header too short";
inline constexpr const char* INVALID_HEADER_TEXT = "invalid image header";
inline constexpr const char* FILE_TOO_LARGE_TEXT = "file too large";
inline constexpr const char* NO_IMAGE_TEXT = "no image in the file";
inline constexpr const char* DATA_PAST_END_TEXT = "image data runs past the end";
inline constexpr const char* INDEX_OUT_OF_RANGE_TEXT = "colour index outside the colour table";
inline constexpr const char* NO_PALETTE_TEXT = "no colour table";

// A sample of `bits` bits (1 to 32) widened or narrowed to 8, its bits repeated below themselves (31 of
// 5 bits becomes 255, 16 becomes 132), as readers of 16-bit RGB pixels commonly do. No bits give 0.
inline std::uint8_t to_8_bits(std::uint32_t value, int bits) {
    if (bits <= 0) return 0;
    if (bits >= 8) return static_cast<std::uint8_t>(value >> (bits - 8));
    std::uint32_t out = 0;
    int filled = 0;
    for (; filled < 8; filled += bits) out = out << bits | value;
    return static_cast<std::uint8_t>(out >> (filled - 8));
}

// An image around a buffer from malloc (qoi.h), taken over without a copy.
Image adopt_image(std::uint32_t width, std::uint32_t height, PixelLayout layout, void* pixels);

// The memory-limit check every decoder makes from its header: width × height × bytes per pixel.
bool over_memory_limit(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel);

// True when `head` starts with an ISO base media ftyp box whose major or compatible brands include one
// of `brands` (four characters each). Only the brands inside `head` are looked at.
bool ftyp_lists(Bytes head, std::span<const std::string_view> brands);

Result<Image> decode_png(Bytes bytes);
Result<Image> decode_gif(Bytes bytes);
Result<Image> decode_tiff(Bytes bytes);
Result<Image> decode_webp(Bytes bytes);
Result<Image> decode_qoi(Bytes bytes);
Result<Image> decode_bmp(Bytes bytes);
Result<Image> decode_ico(Bytes bytes);
Result<Image> decode_tga(Bytes bytes);
Result<Image> decode_hdr(Bytes bytes);
// Binary grey and colour maps (P5, P6); the other PNM kinds answer the unsupported-format text.
Result<Image> decode_pnm(Bytes bytes);

}  // namespace image_detail
