// TIFF through libtiff: the first directory as RGBA, rows as stored (the orientation is applied from
// the EXIF lookup, so libtiff is told to leave the rows where they are). The file is read where libtiff
// asks, and the rows go to the sink a strip (or a row of tiles) at a time, so each is decoded once.
#include <algorithm>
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
    const ByteSource& source;
    std::uint64_t at = 0;
    char message[512] = {};
    std::string os_error;  // the system's text of a failed read
};

tmsize_t read_proc(thandle_t handle, void* out, tmsize_t size) {
    auto* reader = static_cast<Reader*>(handle);
    if (size <= 0 || reader->at >= reader->source.size()) return 0;
    std::size_t count = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), reader->source.size() - reader->at);
    Result<void> got = reader->source.read_at(reader->at, std::span(static_cast<std::uint8_t*>(out), count));
    if (!got) {
        if (got.error() != SHORT_READ_TEXT && reader->os_error.empty()) reader->os_error = got.error();
        return 0;
    }
    reader->at += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t write_proc(thandle_t, void*, tmsize_t) { return 0; }

toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
    auto* reader = static_cast<Reader*>(handle);
    std::uint64_t base = whence == SEEK_CUR ? reader->at : whence == SEEK_END ? reader->source.size() : 0;
    reader->at = base + offset;
    return reader->at;
}

int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t handle) { return static_cast<Reader*>(handle)->source.size(); }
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

// Rows per read: a strip's or a tile's height, so that no strip or tile is decoded twice.
std::uint32_t band_height(TIFF* tiff, std::uint32_t height) {
    std::uint32_t band = height;
    if (TIFFIsTiled(tiff))
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &band);
    else
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &band);
    return std::clamp<std::uint32_t>(band, 1, height);
}

// Every row, a band at a time from the top; false at the first strip or tile that cannot be read.
bool read_bands(TIFFRGBAImage& rgba, TIFF* tiff, RowSink& sink) {
    const std::uint32_t width = rgba.width, height = rgba.height, band = band_height(tiff, height);
    // libtiff decodes each strip or tile into a buffer of its own (a file of one strip: the whole
    // picture as stored), besides the room the band's rows take in the sink.
    sink.hold(TIFFIsTiled(tiff) ? TIFFTileSize64(tiff) : std::uint64_t{band} * TIFFScanlineSize64(tiff));
    for (std::uint32_t y = 0; y < height; y += band) {
        const std::uint32_t rows = std::min(band, height - y);
        auto* raster = reinterpret_cast<std::uint32_t*>(sink.room(rows));
        rgba.row_offset = static_cast<int>(y);
        if (!TIFFRGBAImageGet(&rgba, raster, width, rows)) return false;
        // libtiff packs A, B, G, R from the most significant byte down; on little-endian machines that
        // is R, G, B, A in memory.
        if constexpr (std::endian::native == std::endian::big)
            for (std::size_t i = 0, n = std::size_t{width} * rows; i < n; ++i) raster[i] = std::byteswap(raster[i]);
        sink.commit(rows);
    }
    return true;
}

}  // namespace

Result<void> decode_tiff(const ByteSource& source, RowSink& sink) {
    Reader reader{source, 0, {}, {}};
    std::unique_ptr<TIFF, TiffCloser> tiff = open_tiff(reader);
    if (!tiff) return fail(reader.os_error.empty() ? format_error_text(FORMAT, reader.message) : reader.os_error);
    std::uint32_t width = 0, height = 0;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    // The rows libtiff fills are 4 bytes a pixel whatever the file's own layout.
    if (over_memory_limit(width, height, 4)) return fail(memory_limit_text());
    char detail[1024] = {};
    TIFFRGBAImage rgba{};
    // Stop at the first strip or tile that cannot be read: by default libtiff goes on and leaves the
    // previous one's pixels (or none) where the missing data belongs.
    constexpr int STOP_ON_ERROR = 1;
    if (!TIFFRGBAImageOK(tiff.get(), detail) || !TIFFRGBAImageBegin(&rgba, tiff.get(), STOP_ON_ERROR, detail))
        return fail(format_error_text(FORMAT, reader.message[0] ? reader.message : detail));
    rgba.req_orientation = rgba.orientation;
    bool read = false;
    if (width && height) {
        sink.begin(width, height, PixelLayout::Rgba8);
        read = read_bands(rgba, tiff.get(), sink);
    }
    TIFFRGBAImageEnd(&rgba);
    if (read) return {};
    return fail(reader.os_error.empty() ? format_error_text(FORMAT, reader.message) : reader.os_error);
}

}  // namespace image_detail
