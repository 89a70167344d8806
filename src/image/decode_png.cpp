// PNG through libpng's simplified reading API, to 8-bit samples with the file's own channels.
#include <png.h>

#include "image/decoders.h"

namespace image_detail {

namespace {

constexpr const char* FORMAT = "PNG";

PixelLayout layout_of(png_uint_32 format) {
    bool colour = format & PNG_FORMAT_FLAG_COLOR, alpha = format & PNG_FORMAT_FLAG_ALPHA;
    if (colour) return alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
    return alpha ? PixelLayout::GreyAlpha8 : PixelLayout::Grey8;
}

}  // namespace

Result<Image> decode_png(Bytes bytes) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()))
        return fail(format_error_text(FORMAT, png.message));
    // The limit counts the buffer of the file's own sample depth (16-bit files need two bytes a sample).
    std::uint64_t sample_bytes = (png.format & PNG_FORMAT_FLAG_LINEAR) ? 2 : 1;
    if (over_memory_limit(png.width, png.height, PNG_IMAGE_SAMPLE_CHANNELS(png.format) * sample_bytes)) {
        png_image_free(&png);
        return fail(memory_limit_text());
    }
    // Samples come out as 8-bit sRGB values; a palette becomes RGB, or RGBA when it has transparency.
    png.format &= ~(PNG_FORMAT_FLAG_LINEAR | PNG_FORMAT_FLAG_COLORMAP);
    Image image = make_image(png.width, png.height, layout_of(png.format));
    if (!png_image_finish_read(&png, nullptr, image.pixels.get(), 0, nullptr)) {
        std::string detail = png.message;
        png_image_free(&png);
        return fail(format_error_text(FORMAT, detail));
    }
    return image;
}

}  // namespace image_detail
