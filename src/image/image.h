// Image decoding with EXIF orientation, the fit and JPEG output, and the TIFF structure reader that the
// orientation lookup and the RAW previews (rawprev) share. All functions are free of shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

// ---- Decoded images -------------------------------------------------------------------------------

// The pixel layouts a decoder produces; open_image returns them unchanged, only save_jpeg converts.
enum class PixelLayout : std::uint8_t {
    Grey8, GreyAlpha8, Rgb8, Rgba8,
    Grey16, GreyAlpha16, Rgb16, Rgba16,
    RgbF32, RgbaF32,
};

std::size_t channels_of(PixelLayout layout);
std::size_t sample_bytes_of(PixelLayout layout);  // 1, 2 (native-endian uint16) or 4 (float)

// Pixel memory comes from malloc, so buffers that C decoders allocate are adopted without a copy.
struct FreePixels {
    void operator()(std::uint8_t* pixels) const;
};
using Pixels = std::unique_ptr<std::uint8_t[], FreePixels>;

// A decoded image: rows top to bottom, pixels left to right, samples interleaved, no row padding.
// Move-only; handed over by value (save_jpeg and orient_image consume it).
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelLayout layout = PixelLayout::Rgb8;
    Pixels pixels;

    std::size_t pixel_bytes() const { return channels_of(layout) * sample_bytes_of(layout); }
    std::size_t row_bytes() const { return pixel_bytes() * width; }
    std::size_t byte_size() const { return row_bytes() * height; }
};

// Allocates an image whose pixels are uninitialised; the caller checked the size against the limit.
Image make_image(std::uint32_t width, std::uint32_t height, PixelLayout layout);

// Largest decoded pixel buffer of one image.
inline constexpr std::uint64_t IMAGE_MEMORY_LIMIT = 536870912;

// ---- Decoding ---------------------------------------------------------------------------------------

// What the caller will do with the image, so the decoder may do less work and hold less memory. With
// fit_side = S (the max_side the caller then passes to save_jpeg), the image comes back upright and
// already fitted into S, so save_jpeg writes it as it is: the same size, orientation and pixels as
// from the whole image, shrunk by the area average as the decoder's rows arrive, so that PNG, TIFF,
// JPEG and still WebP pictures are never held at full size. A JPEG is moreover decoded with libjpeg's
// DCT scaling at the smallest scale M/8 whose size still covers fit_size(full size, S) on both axes
// and for which fit_size(decoded size, S) equals fit_size(full size, S); its averaged samples then
// differ slightly from the full decode's. Images at most S on both sides come back at full size. The
// memory limit always applies to the full image size read from the header. fit_side = 0 (the default)
// decodes at full size. `orientation` is the turn decode_image and decode_jpeg apply (as stored by
// default); open_image reads it from the file itself.
struct DecodeHint {
    std::uint32_t fit_side = 0;
    std::uint32_t orientation = 1;
};

// True for exactly the twelve lower-case extensions the built-in decoders take ("jpg", "png", "gif",
// "bmp", "tif", "ico", "tga", "qoi", "jpeg", "webp", "tiff", "avif").
bool decodable_ext(std::string_view ext);

// Decodes the image file at `path` and turns it upright by its EXIF orientation. Errors: the operating
// system's text when the file cannot be read; otherwise one of the decoder's three kinds of text (format
// not supported, memory limit exceeded, format error).
Result<Image> open_image(const std::filesystem::path& path, DecodeHint hint = {});

// Decodes bytes already in memory, format by signature and then by `ext` (any case), turned by the
// hint's orientation only. Same error texts as open_image (without the operating system's).
Result<Image> decode_image(std::span<const std::uint8_t> bytes, std::string_view ext, DecodeHint hint = {});

// Decodes bytes as JPEG whatever they hold (the RAW previews fix the format), as decode_image does.
Result<Image> decode_jpeg(std::span<const std::uint8_t> bytes, DecodeHint hint = {});

// The error texts of the decoder, one constructor per kind.
std::string unsupported_format_text(std::string_view format);
std::string memory_limit_text();
std::string format_error_text(std::string_view format, std::string_view detail);

// ---- HEIF photos ------------------------------------------------------------------------------------

// True when `ext` is "heic" or "heif" and the file holds a HEIF image: an ISO base media file whose ftyp
// box lists a HEIF image brand and no AVIF brand. False for everything else, also when the file cannot be
// read, so that such a file goes the way its extension alone gives it (a video named .heic to ffmpeg).
bool heif_photo(std::string_view ext, const std::filesystem::path& path);

// Decodes the primary image of a HEIF file with the file's rotation, mirroring and crop applied, as
// 8-bit RGB (alpha dropped, deeper samples narrowed). The EXIF orientation is not applied on top: in a
// HEIF file those boxes are what turns the picture. With fit_width = W (what the caller then passes to
// save_jpeg_to_width), a picture that this shrinks comes back already at that size, with the same
// pixels, so that it is never copied whole. Errors: the operating system's text when the file cannot
// be read; else the memory-limit text, from the declared size before any pixel, or a format error
// naming HEIF with libheif's detail.
Result<Image> open_heif(const std::filesystem::path& path, std::uint32_t fit_width = 0);

// The decode of open_heif from bytes in memory, without a content check first.
Result<Image> decode_heif(std::span<const std::uint8_t> bytes, std::uint32_t fit_width = 0);

// ---- Fit and JPEG output ---------------------------------------------------------------------------

struct FitSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const FitSize&) const = default;
};

// The size save_jpeg writes: unchanged when both sides are at most max_side (never enlarged), else
// scaled by min(max_side / w, max_side / h) in double precision, halves away from zero, each at least 1.
FitSize fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_side);

// The size of ffmpeg's frame filter scale='min(max_width,iw)':-2: the width held to max_width, the
// height following the aspect ratio rounded to an even number (halves away from zero), at least 1. An
// image no wider keeps its width, and an odd height gets a row more.
FitSize width_fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width);

// Area average down to `size` in the image's own layout: every source pixel contributes to exactly one
// target pixel. A side larger than the image's (or 0) is held to the image's own.
Image shrink_image(const Image& image, FitSize size);

// Writes `image` as a baseline JFIF 1.02 JPEG at 4:4:4 with the Annex K tables scaled for `quality`,
// fitted into max_side, creating the parent folders. Errors: the operating system's text for folders,
// file creation and writing, else the encoder's text; whatever was written stays in the file.
Result<void> save_jpeg(Image image, const std::filesystem::path& path, std::uint32_t max_side, std::uint8_t quality);

// save_jpeg at width_fit_size rather than fitted into a square: the picture's size as ffmpeg's frame
// would have it, for pictures that stand in for one (HEIF photos).
Result<void> save_jpeg_to_width(Image image, const std::filesystem::path& path, std::uint32_t max_width,
                                std::uint8_t quality);

// ---- Orientation -----------------------------------------------------------------------------------

// Applies an EXIF orientation (2 to 8); every other value leaves the image as it is.
Image orient_image(Image image, std::uint32_t orientation);

// ---- Byte sources and the TIFF structure reader ----------------------------------------------------

// Random-access bytes: a file read with pread, or bytes in memory. read_at reads exactly out.size()
// bytes; a short read or an I/O failure is an error text.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    virtual Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
    // Every byte of the source; the operating system's text on failure.
    virtual Result<std::vector<std::uint8_t>> read_all() const;
};

// An open file; the descriptor is closed with the object.
class FileSource final : public ByteSource {
public:
    // The operating system's text when the file cannot be opened or its size read.
    static Result<std::unique_ptr<FileSource>> open(const std::filesystem::path& path);
    ~FileSource() override;
    std::uint64_t size() const override { return size_; }
    Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override;
    // Reads the whole file, to its end at the time of reading.
    Result<std::vector<std::uint8_t>> read_all() const override;

private:
    FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    // The orientation, the format and then the decoder each read the first bytes, so they are read
    // once, as far as HEAD_BYTES; for a small file that is the whole of it.
    static constexpr std::size_t HEAD_BYTES = 4096;
    void read_head() const;
    int fd_;
    std::uint64_t size_;
    mutable std::vector<std::uint8_t> head_;
    mutable bool head_read_ = false;
};

// Bytes in memory, not owned.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override;

private:
    std::span<const std::uint8_t> bytes_;
};

enum class ByteOrder : std::uint8_t { Little, Big };

// "II" or "MM" at the start of at least two bytes; nothing otherwise. The two bytes after are not looked at.
std::optional<ByteOrder> tiff_byte_order(std::span<const std::uint8_t> head);

std::uint16_t load_u16(const std::uint8_t* bytes, ByteOrder order);
std::uint32_t load_u32(const std::uint8_t* bytes, ByteOrder order);

// One 12-byte IFD entry. `value` is the first 2 bytes of the value field for SHORT (type 3), else its
// 4-byte number; `field` keeps the 4 raw bytes.
struct TiffEntry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::uint32_t value = 0;
    std::uint8_t field[4] = {};
};

struct TiffIfd {
    std::vector<TiffEntry> entries;
    std::uint32_t next = 0;  // offset of the next IFD, 0 for none
};

// Reads TIFF structures (offsets relative to the source's start) in one byte order.
class TiffReader {
public:
    TiffReader(const ByteSource& source, ByteOrder order) : source_(source), order_(order) {}
    ByteOrder order() const { return order_; }
    const ByteSource& source() const { return source_; }
    std::optional<std::uint16_t> u16_at(std::uint64_t offset) const;
    std::optional<std::uint32_t> u32_at(std::uint64_t offset) const;
    // Reads `count` 4-byte numbers at `offset`; nothing when they are not all there.
    std::optional<std::vector<std::uint32_t>> u32_array_at(std::uint64_t offset, std::uint32_t count) const;
    // Reads the IFD at `offset`: entry count, entries and the next offset in one read. Nothing when the
    // count exceeds max_entries or the bytes are not all there.
    std::optional<TiffIfd> ifd_at(std::uint64_t offset, std::uint32_t max_entries) const;

private:
    const ByteSource& source_;
    ByteOrder order_;
};

// ---- EXIF orientation ------------------------------------------------------------------------------

// The Orientation (0x0112) of the primary image from the EXIF data of a TIFF (also TIFF-based RAW),
// JPEG, PNG, HEIF or WebP file, as stored (also outside 1..8); 1 when nothing usable is found or
// anything fails. Never fails.
std::uint32_t exif_orientation(const std::filesystem::path& path);
std::uint32_t exif_orientation(const ByteSource& source);

// The Orientation in a bare TIFF structure (the data of an EXIF segment, chunk or item); 1 as above.
std::uint32_t tiff_orientation(const ByteSource& tiff);
