// GIF through giflib: the first frame placed on the logical screen, as RGBA with the rest transparent.
#include <cstring>

#include <gif_lib.h>

#include "image/decoders.h"

namespace image_detail {

namespace {

constexpr const char* FORMAT = GIF_NAME;

// Input for giflib's read callback: `bytes` is the whole file and `at` the offset of the next
// unread byte, which never passes `bytes.size()`.
struct Reader {
    Bytes bytes;
    std::size_t at = 0;
};

// Copies up to `wanted` bytes and returns how many it copied, fewer near the end. For example,
// with 10 bytes left and 16 wanted it copies 10, and every later call returns 0.
int read_bytes(GifFileType* gif, GifByteType* out, int wanted) {
    auto* reader = static_cast<Reader*>(gif->UserData);
    std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(wanted), reader->bytes.size() - reader->at);
    std::memcpy(out, reader->bytes.data() + reader->at, count);
    reader->at += count;
    return static_cast<int>(count);
}

// Lets the unique_ptr close the giflib handle on every return path; the close's own error code is
// dropped.
struct GifCloser {
    void operator()(GifFileType* gif) const {
        int ignored = 0;
        DGifCloseFile(gif, &ignored);
    }
};

// A null message from giflib becomes an empty detail text.
std::string gif_text(int error) {
    const char* text = GifErrorString(error);
    return format_error_text(FORMAT, text ? text : "");
}

// Reads the frame's rows (interlaced rows in their four passes) onto the canvas.
bool read_frame(GifFileType* gif, Image& canvas, int transparent) {
    const GifImageDesc& frame = gif->Image;
    // The frame's local color map takes precedence over the global screen map.
    const ColorMapObject* palette = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (!palette || frame.Width <= 0 || frame.Height <= 0) return false;
    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
    std::vector<int> order;
    if (frame.Interlace) {
        // Interlaced rows arrive in four passes. For a height of 10 the row order is 0,8 / 4 / 2,6
        // / 1,3,5,7,9.
        constexpr int starts[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
            for (int y = starts[pass]; y < frame.Height; y += steps[pass]) order.push_back(y);
    } else {
        for (int y = 0; y < frame.Height; ++y) order.push_back(y);
    }
    for (int row : order) {
        // Every row is read, even one that falls off the canvas, so the decoder stays in step with
        // the data.
        if (DGifGetLine(gif, line.data(), frame.Width) != GIF_OK) return false;
        // Widened to long so that the frame offset plus the row cannot overflow int.
        long y = long{frame.Top} + row;
        if (y < 0 || y >= long{canvas.height}) continue;
        std::uint8_t* out = canvas.pixels.get() + canvas.row_bytes() * static_cast<std::size_t>(y);
        for (int x = 0; x < frame.Width; ++x) {
            long cx = long{frame.Left} + x;
            // The default index of -1 matches no pixel. Skipped pixels keep the zeroed,
            // transparent canvas.
            if (cx < 0 || cx >= long{canvas.width} || line[x] == transparent) continue;
            std::uint8_t* p = out + 4 * static_cast<std::size_t>(cx);
            // An index past the palette's end becomes opaque black.
            if (line[x] < palette->ColorCount) {
                const GifColorType& c = palette->Colors[line[x]];
                p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue;
            } else {
                p[0] = p[1] = p[2] = 0;
            }
            p[3] = 255;
        }
    }
    return true;
}

}  // namespace

Result<Image> decode_gif(Bytes bytes, MemoryTurn& turn) {
    Reader reader{bytes};
    int error = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, read_bytes, &error));
    if (!gif) return fail(gif_text(error));
    // The value -1 means no graphics control extension has named a transparent index.
    int transparent = -1;
    for (;;) {
        GifRecordType record;
        if (DGifGetRecordType(gif.get(), &record) != GIF_OK) return fail(gif_text(gif->Error));
        // The stream ended before any image descriptor appeared.
        if (record == TERMINATE_RECORD_TYPE) return fail(format_error_text(FORMAT, NO_IMAGE_TEXT));
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.get(), &code, &block) != GIF_OK) return fail(gif_text(gif->Error));
            // In this block, block[0] is the length, bit 0 of block[1] flags transparency and
            // block[4] is the index. A later extension before the frame overrides an earlier one.
            if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4 && (block[1] & 1)) transparent = block[4];
            // The remaining sub-blocks must be drained before the next record can be read.
            while (block) {
                if (DGifGetExtensionNext(gif.get(), &block) != GIF_OK) return fail(gif_text(gif->Error));
            }
            continue;
        }
        if (record != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif.get()) != GIF_OK) return fail(gif_text(gif->Error));
        // A zero screen size falls back to the frame's own size.
        std::uint32_t width = gif->SWidth > 0 ? gif->SWidth : gif->Image.Width;
        std::uint32_t height = gif->SHeight > 0 ? gif->SHeight : gif->Image.Height;
        if (width == 0 || height == 0) return fail(format_error_text(FORMAT, NO_IMAGE_TEXT));
        // The frame is decoded whole even where it lies off the canvas, so it counts as well.
        if (over_memory_limit(width, height, 4) || over_memory_limit(gif->Image.Width, gif->Image.Height, 4))
            return fail(memory_limit_text());
        if (!gif->Image.ColorMap && !gif->SColorMap) return fail(format_error_text(FORMAT, NO_PALETTE_TEXT));
        Image canvas = make_held_image(turn, width, height, PixelLayout::Rgba8);
        // Zero bytes make every pixel transparent black until the frame paints it.
        std::memset(canvas.pixels.get(), 0, canvas.byte_size());
        if (!read_frame(gif.get(), canvas, transparent)) return fail(gif_text(gif->Error));
        // Only the first frame is decoded; any later records stay unread.
        return canvas;
    }
}

}  // namespace image_detail
