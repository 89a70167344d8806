// Format detection by content (the signature order below is part of the behaviour), the extension
// fallback, and open_image, which decodes and then turns the image upright.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "image/decoders.h"
#include "image/image.h"

namespace {

enum class Format { Png, Jpeg, Gif, WebP, Tiff, Dds, Bmp, Ico, Hdr, Avif, OpenExr, Qoi, Pnm, Farbfeld, Tga, Unknown };

struct Signature {
    std::size_t at;
    std::string_view bytes;
    Format format;
};

using namespace std::string_view_literals;

// First match wins. AVIF is "ftypavif" after any four bytes.
constexpr Signature SIGNATURES[] = {
    {0, "\x89PNG\r\n\x1a\n"sv, Format::Png},
    {0, "\xFF\xD8\xFF"sv, Format::Jpeg},
    {0, "GIF89a"sv, Format::Gif},
    {0, "GIF87a"sv, Format::Gif},
    {0, "RIFF"sv, Format::WebP},  // and "WEBP" at 8, checked below
    {0, "MM\0*"sv, Format::Tiff},
    {0, "II*\0"sv, Format::Tiff},
    {0, "DDS "sv, Format::Dds},
    {0, "BM"sv, Format::Bmp},
    {0, "\0\0\1\0"sv, Format::Ico},
    {0, "#?RADIANCE"sv, Format::Hdr},
    {4, "ftypavif"sv, Format::Avif},
    {0, "\x76\x2F\x31\x01"sv, Format::OpenExr},
    {0, "qoif"sv, Format::Qoi},
    {0, "P1"sv, Format::Pnm}, {0, "P2"sv, Format::Pnm}, {0, "P3"sv, Format::Pnm}, {0, "P4"sv, Format::Pnm},
    {0, "P5"sv, Format::Pnm}, {0, "P6"sv, Format::Pnm}, {0, "P7"sv, Format::Pnm},
    {0, "farbfeld"sv, Format::Farbfeld},
};

struct ExtensionFormat {
    std::string_view ext;
    Format format;
};

constexpr ExtensionFormat EXTENSIONS[] = {
    {"png", Format::Png},  {"jpg", Format::Jpeg}, {"jpeg", Format::Jpeg}, {"gif", Format::Gif},
    {"webp", Format::WebP}, {"tif", Format::Tiff}, {"tiff", Format::Tiff}, {"dds", Format::Dds},
    {"bmp", Format::Bmp},  {"ico", Format::Ico},  {"hdr", Format::Hdr},   {"avif", Format::Avif},
    {"exr", Format::OpenExr}, {"qoi", Format::Qoi}, {"pbm", Format::Pnm}, {"pgm", Format::Pnm},
    {"ppm", Format::Pnm},  {"pam", Format::Pnm},  {"ff", Format::Farbfeld}, {"tga", Format::Tga},
};

bool matches(std::span<const std::uint8_t> head, const Signature& signature) {
    if (head.size() < signature.at + signature.bytes.size()) return false;
    if (std::memcmp(head.data() + signature.at, signature.bytes.data(), signature.bytes.size()) != 0) return false;
    return signature.format != Format::WebP || (head.size() >= 12 && std::memcmp(head.data() + 8, "WEBP", 4) == 0);
}

Format format_of(std::span<const std::uint8_t> bytes, std::string_view ext) {
    std::span<const std::uint8_t> head = bytes.first(std::min<std::size_t>(bytes.size(), 16));
    for (const Signature& signature : SIGNATURES)
        if (matches(head, signature)) return signature.format;
    std::string lower(ext);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const ExtensionFormat& known : EXTENSIONS)
        if (lower == known.ext) return known.format;
    return Format::Unknown;
}

using image_detail::Bytes;
using image_detail::ImageSink;
using RowDecoder = Result<void> (*)(const ByteSource&, DecodeHint, ImageSink&);
using WholeDecoder = Result<Image> (*)(Bytes, MemoryTurn&);

// Each format's name in error texts and its decoder: one that hands over rows as it reads the source,
// or one that builds the whole image from the file in memory. Formats without either answer the
// unsupported text.
struct FormatEntry {
    Format format;
    const char* name;
    RowDecoder rows = nullptr;
    WholeDecoder whole = nullptr;
};

template <Result<void> (*decode)(const ByteSource&, image_detail::RowSink&)>
Result<void> without_hint(const ByteSource& source, DecodeHint, ImageSink& sink) { return decode(source, sink); }

Result<void> jpeg_rows(const ByteSource& source, DecodeHint hint, ImageSink& sink) {
    return image_detail::decode_jpeg(source, hint, sink);
}

// WebP animations are decoded from the whole file, so still pictures read it whole too.
Result<void> webp_rows(const ByteSource& source, DecodeHint, ImageSink& sink) {
    sink.hold(source.size());
    std::vector<std::uint8_t> bytes = TRY(source.read_all());
    return image_detail::decode_webp(bytes, sink);
}

using namespace image_detail;
constexpr FormatEntry FORMATS[] = {
    {Format::Png, PNG_NAME, without_hint<decode_png>},   {Format::Jpeg, JPEG_NAME, jpeg_rows},
    {Format::Gif, GIF_NAME, nullptr, decode_gif},        {Format::WebP, WEBP_NAME, webp_rows},
    {Format::Tiff, TIFF_NAME, without_hint<decode_tiff>}, {Format::Dds, DDS_NAME},
    {Format::Bmp, BMP_NAME, nullptr, decode_bmp},        {Format::Ico, ICO_NAME, nullptr, decode_ico},
    {Format::Hdr, HDR_NAME, nullptr, decode_hdr},        {Format::Avif, AVIF_NAME},
    {Format::OpenExr, OPENEXR_NAME},                     {Format::Qoi, QOI_NAME, nullptr, decode_qoi},
    {Format::Pnm, PNM_NAME, nullptr, decode_pnm},        {Format::Farbfeld, FARBFELD_NAME},
    {Format::Tga, TGA_NAME, nullptr, decode_tga},        {Format::Unknown, UNKNOWN_NAME},
};

const FormatEntry& entry_of(Format format) {
    for (const FormatEntry& entry : FORMATS)
        if (entry.format == format) return entry;
    return FORMATS[std::size(FORMATS) - 1];
}

// The format by the source's first bytes, then by the extension; an unreadable head is the system's text.
Result<const FormatEntry*> entry_for(const ByteSource& source, std::string_view ext) {
    std::uint8_t head[16] = {};
    const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(source.size(), sizeof head));
    TRY(source.read_at(0, std::span(head, got)));
    return &entry_of(format_of(std::span<const std::uint8_t>(head, got), ext));
}

Result<Image> decode_source(const ByteSource& source, std::string_view ext, DecodeHint hint) {
    const FormatEntry& entry = *TRY(entry_for(source, ext));
    if (!entry.rows && !entry.whole) return fail(unsupported_format_text(entry.name));
    if (source.size() == 0) return fail(format_error_text(entry.name, image_detail::EMPTY_FILE_TEXT));
    MemoryTurn turn(image_detail::decode_budget());
    ImageSink sink(hint, turn);
    if (entry.rows) {
        TRY(entry.rows(source, hint, sink));
    } else {
        turn.hold(source.size());
        std::vector<std::uint8_t> bytes = TRY(source.read_all());
        sink.take(TRY(entry.whole(bytes, turn)));
    }
    return sink.finish();
}

}  // namespace

Result<Image> decode_image(std::span<const std::uint8_t> bytes, std::string_view ext, DecodeHint hint) {
    return decode_source(MemorySource(bytes), ext, hint);
}

Result<Image> decode_jpeg(std::span<const std::uint8_t> bytes, DecodeHint hint) {
    MemoryTurn turn(image_detail::decode_budget());
    ImageSink sink(hint, turn);
    TRY(image_detail::decode_jpeg(MemorySource(bytes), hint, sink));
    return sink.finish();
}

Result<Image> open_image(const std::filesystem::path& path, DecodeHint hint) {
    std::unique_ptr<FileSource> file = TRY(FileSource::open(path));
    // The rows are turned as they arrive, so the orientation is read first, from the file itself.
    hint.orientation = exif_orientation(*file);
    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    return decode_source(*file, ext, hint);
}
