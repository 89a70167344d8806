// Module-private: the per-format decoders behind decode_image and the row-by-row area average they feed.
// Every decoder checks the full pixel buffer against IMAGE_MEMORY_LIMIT before it decodes a pixel, and
// builds the whole image from bytes present in the file or fails: none pads a cut file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/image.h"
#include "lib/memory_budget.h"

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


// ---- The memory of large decodes

// A decode that holds a large buffer whole while it works (a picture built whole, a file read whole,
// libjpeg's coefficients of every scan of a progressive file) takes its turn under one budget for the
// whole process, so that the workers of a scan never hold many such buffers at once; buffers below
// SMALL_DECODE_BYTES pass at once. Rows that are averaged down as they arrive hold nothing large.
inline constexpr std::uint64_t DECODE_BUDGET_BYTES = std::uint64_t{96} << 20;
inline constexpr std::uint64_t SMALL_DECODE_BYTES = std::uint64_t{4} << 20;
MemoryBudget& decode_budget();

// make_image for a decoder that builds the picture whole: its bytes are held under `turn` first.
Image make_held_image(MemoryTurn& turn, std::uint32_t width, std::uint32_t height, PixelLayout layout);


// ---- Rows as they arrive

// The area average of rows handed over in stored order, top to bottom, turned by an EXIF orientation on
// the way: the result is shrink_image(orient_image(image, orientation), size), with `size` in the upright
// frame and smaller than it. Holds one line of sums, never the source image. Not movable: the reducer
// writes into the image it holds.
class AreaAverage {
public:
    AreaAverage(std::uint32_t width, std::uint32_t height, PixelLayout layout, std::uint32_t orientation, FitSize size);
    AreaAverage(const AreaAverage&) = delete;
    AreaAverage& operator=(const AreaAverage&) = delete;
    ~AreaAverage();
    // `count` rows of the stored width, one after the other without padding.
    void add_rows(const std::uint8_t* rows, std::uint32_t count);
    // The averaged image, once every row has been added.
    Image take();

    struct Reducer {
        virtual ~Reducer() = default;
        virtual void add_row(const std::uint8_t* row) = 0;
    };

private:
    template <class Sample, class Sum, std::size_t CHANNELS>
    class Lines;
    template <class Sample, class Sum>
    static std::unique_ptr<Reducer> lines_for(std::uint32_t width, std::uint32_t height, std::uint32_t orientation,
                                              Image& out);
    template <class Sample>
    static std::unique_ptr<Reducer> reducer_for(std::uint32_t width, std::uint32_t height, std::uint32_t orientation,
                                                FitSize size, Image& out);

    Image out_;
    std::size_t row_bytes_;
    std::uint32_t rows_left_;
    std::unique_ptr<Reducer> reducer_;
};

// Where a decoder puts its rows, in stored order, top to bottom. The decoder checks the memory limit,
// calls begin once, then asks for room for the next rows, fills it and commits it, until every row of the
// image is in. Room stays valid until the next call. A decoder whose rows are already in memory of its
// own hands them over with put instead, so that no copy of them is made on the way. Before it
// allocates a large buffer of its own that it keeps while it decodes, it holds its bytes, which may
// wait for the decode's turn under the budget.
class RowSink {
public:
    virtual ~RowSink() = default;
    virtual void begin(std::uint32_t width, std::uint32_t height, PixelLayout layout) = 0;
    virtual std::uint8_t* room(std::uint32_t rows) = 0;
    virtual void commit(std::uint32_t rows) = 0;
    virtual void put(const std::uint8_t* rows, std::uint32_t count) = 0;
    virtual void hold(std::uint64_t bytes) = 0;
};

// The image a caller asked for with its hint, made from the rows as they come: upright by the hint's
// orientation, and fitted into fit_side when that shrinks it, by the area average as rows arrive. An
// image that is not shrunk is kept whole and turned at the end, as is a floating-point one that is
// turned (so its sums add up in the order of the whole-image path). What it keeps whole, and room for
// many rows at once, is held under the decode's turn.
class ImageSink final : public RowSink {
public:
    ImageSink(DecodeHint hint, MemoryTurn& turn) : hint_(hint), turn_(turn) {}
    void begin(std::uint32_t width, std::uint32_t height, PixelLayout layout) override;
    std::uint8_t* room(std::uint32_t rows) override;
    void commit(std::uint32_t rows) override;
    void put(const std::uint8_t* rows, std::uint32_t count) override;
    void hold(std::uint64_t bytes) override { turn_.hold(bytes); }
    // A decoder that makes the whole image at once hands it over here instead.
    void take(Image decoded);
    // The image, once every row is in.
    Image finish();

private:
    // Sets the sizes, and the average when the image is shrunk; true when it is kept whole instead.
    bool prepare(std::uint32_t width, std::uint32_t height, PixelLayout layout);
    DecodeHint hint_;
    MemoryTurn& turn_;
    std::size_t row_bytes_ = 0;
    std::uint32_t height_ = 0, filled_ = 0;
    Image whole_;
    std::optional<AreaAverage> average_;
    std::vector<std::uint8_t> scratch_;
};

// Reads a byte source front to back through a buffer, for decoders that pull their input as they go.
// A failing read is the end of the data; the operating system's text, when there is one, is kept.
class SourceReader {
public:
    explicit SourceReader(const ByteSource& source) : source_(source) {}
    // Copies up to `wanted` bytes to `out`; fewer only at the end of the data.
    std::size_t read(std::uint8_t* out, std::size_t wanted);
    // The next buffered bytes, taken as read; empty at the end of the data. Valid until the next call.
    std::span<const std::uint8_t> take_chunk();
    // Moves on by `count` bytes without copying them.
    void skip(std::uint64_t count);
    std::uint64_t position() const { return at_ - (filled_ - used_); }
    // The operating system's text of a failed read; empty when the data simply ended.
    const std::string& os_error() const { return os_error_; }

private:
    bool refill();
    const ByteSource& source_;
    std::uint64_t at_ = 0;  // where the next refill reads
    std::vector<std::uint8_t> buffer_;
    std::size_t filled_ = 0, used_ = 0;
    std::string os_error_;
};

// Decoders that hand their rows to a sink as they decode them, reading their input as they go.
// `hint` tells the JPEG decoder the DCT scale it may use.
Result<void> decode_png(const ByteSource& source, RowSink& sink);
// The whole image of PNG bytes in memory (an icon's entry), held under the icon's turn.
Result<Image> decode_png_image(Bytes bytes, MemoryTurn& turn);
Result<void> decode_jpeg(const ByteSource& source, DecodeHint hint, RowSink& sink);
Result<void> decode_tiff(const ByteSource& source, RowSink& sink);
// The file in memory (animations need it whole); still pictures give their rows as they are decoded.
Result<void> decode_webp(Bytes bytes, ImageSink& sink);

// Decoders that build the whole image from the file in memory; they hold its bytes under the decode's
// turn before they allocate it.
Result<Image> decode_gif(Bytes bytes, MemoryTurn& turn);
Result<Image> decode_qoi(Bytes bytes, MemoryTurn& turn);
Result<Image> decode_bmp(Bytes bytes, MemoryTurn& turn);
Result<Image> decode_ico(Bytes bytes, MemoryTurn& turn);
Result<Image> decode_tga(Bytes bytes, MemoryTurn& turn);
Result<Image> decode_hdr(Bytes bytes, MemoryTurn& turn);
// Binary grey and colour maps (P5, P6); the other PNM kinds answer the unsupported-format text.
Result<Image> decode_pnm(Bytes bytes, MemoryTurn& turn);

}  // namespace image_detail
