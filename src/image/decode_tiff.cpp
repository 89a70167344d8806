// TIFF through libtiff: the first directory as RGBA, rows as stored (the orientation is applied later
// from the EXIF lookup, so libtiff is told to leave the rows where they are).
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <tiffio.h>

#include "image/decoders.h"

namespace image_detail {

namespace {

constexpr const char* FORMAT = TIFF_NAME;

struct Reader {
    Bytes bytes;
    std::uint64_t at = 0;
    char message[512] = {};
};

tmsize_t read_proc(thandle_t handle, void* out, tmsize_t size) {
    auto* reader = static_cast<Reader*>(handle);
    if (size <= 0 || reader->at >= reader->bytes.size()) return 0;
    std::size_t count = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), reader->bytes.size() - reader->at);
    std::memcpy(out, reader->bytes.data() + reader->at, count);
    reader->at += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t write_proc(thandle_t, void*, tmsize_t) { return 0; }

toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
    auto* reader = static_cast<Reader*>(handle);
    std::uint64_t base = whence == SEEK_CUR ? reader->at : whence == SEEK_END ? reader->bytes.size() : 0;
    reader->at = base + offset;
    return reader->at;
}

int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t handle) { return static_cast<Reader*>(handle)->bytes.size(); }
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

// Keeps libtiff's first error for this file; warnings are dropped.
int on_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* reader = static_cast<Reader*>(user);
    if (reader->message[0] == 0) {
        int used = std::snprintf(reader->message, sizeof reader->message, "%s: ", module ? module : "TIFF");
        if (used > 0 && static_cast<std::size_t>(used) < sizeof reader->message)
            std::vsnprintf(reader->message + used, sizeof reader->message - used, format, args);
    }
    return 1;
}

int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

std::unique_ptr<TIFF, TiffCloser> open_tiff(Reader& reader) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(DECODE_MEMORY_LIMIT));
    TIFFOpenOptionsSetErrorHandlerExtR(options, on_error, &reader);
    TIFFOpenOptionsSetWarningHandlerExtR(options, on_warning, &reader);
    TIFF* tiff = TIFFClientOpenExt("memory", "rm", &reader, read_proc, write_proc, seek_proc, close_proc, size_proc,
                                   map_proc, unmap_proc, options);
    TIFFOpenOptionsFree(options);
    return std::unique_ptr<TIFF, TiffCloser>(tiff);
}

}  // namespace

Result<Image> decode_tiff(Bytes bytes) {
    Reader reader{bytes};
    std::unique_ptr<TIFF, TiffCloser> tiff = open_tiff(reader);
    if (!tiff) return fail(format_error_text(FORMAT, reader.message));
    std::uint32_t width = 0, height = 0;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    // The buffer libtiff fills is 4 bytes a pixel whatever the file's own layout.
    if (over_memory_limit(width, height, 4)) return fail(memory_limit_text());
    char detail[1024] = {};
    TIFFRGBAImage rgba{};
    // Stop at the first strip or tile that cannot be read: by default libtiff goes on and leaves the
    // previous one's pixels (or none) where the missing data belongs.
    constexpr int STOP_ON_ERROR = 1;
    if (!TIFFRGBAImageOK(tiff.get(), detail) || !TIFFRGBAImageBegin(&rgba, tiff.get(), STOP_ON_ERROR, detail))
        return fail(format_error_text(FORMAT, reader.message[0] ? reader.message : detail));
    rgba.req_orientation = rgba.orientation;
    Image image = make_image(width, height, PixelLayout::Rgba8);
    int got = width && height ? TIFFRGBAImageGet(&rgba, reinterpret_cast<std::uint32_t*>(image.pixels.get()), width,
                                                 height)
                              : 0;
    TIFFRGBAImageEnd(&rgba);
    if (!got) return fail(format_error_text(FORMAT, reader.message));
    // libtiff packs A, B, G, R from the most significant byte down; on little-endian machines that is
    // R, G, B, A in memory.
    if constexpr (std::endian::native == std::endian::big) {
        auto* p = reinterpret_cast<std::uint32_t*>(image.pixels.get());
        for (std::size_t i = 0, n = std::size_t{width} * height; i < n; ++i) p[i] = std::byteswap(p[i]);
    }
    return image;
}

}  // namespace image_detail
