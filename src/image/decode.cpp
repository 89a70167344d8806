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
using Decoder = Result<Image> (*)(Bytes, DecodeHint);

// Each format's name in error texts and its decoder; formats without one answer the unsupported text.
struct FormatEntry {
    Format format;
    const char* name;
    Decoder decode;
};

template <Result<Image> (*decode)(Bytes)>
Result<Image> without_hint(Bytes bytes, DecodeHint) { return decode(bytes); }

using namespace image_detail;
constexpr FormatEntry FORMATS[] = {
    {Format::Png, PNG_NAME, without_hint<decode_png>},   {Format::Jpeg, JPEG_NAME, decode_jpeg},
    {Format::Gif, GIF_NAME, without_hint<decode_gif>},   {Format::WebP, WEBP_NAME, without_hint<decode_webp>},
    {Format::Tiff, TIFF_NAME, without_hint<decode_tiff>}, {Format::Dds, DDS_NAME, nullptr},
    {Format::Bmp, BMP_NAME, without_hint<decode_bmp>},   {Format::Ico, ICO_NAME, without_hint<decode_ico>},
    {Format::Hdr, HDR_NAME, without_hint<decode_hdr>},   {Format::Avif, AVIF_NAME, nullptr},
    {Format::OpenExr, OPENEXR_NAME, nullptr},            {Format::Qoi, QOI_NAME, without_hint<decode_qoi>},
    {Format::Pnm, PNM_NAME, without_hint<decode_pnm>},   {Format::Farbfeld, FARBFELD_NAME, nullptr},
    {Format::Tga, TGA_NAME, without_hint<decode_tga>},   {Format::Unknown, UNKNOWN_NAME, nullptr},
};

const FormatEntry& entry_of(Format format) {
    for (const FormatEntry& entry : FORMATS)
        if (entry.format == format) return entry;
    return FORMATS[std::size(FORMATS) - 1];
}

}  // namespace

Result<Image> decode_image(std::span<const std::uint8_t> bytes, std::string_view ext, DecodeHint hint) {
    const FormatEntry& entry = entry_of(format_of(bytes, ext));
    if (!entry.decode) return fail(unsupported_format_text(entry.name));
    if (bytes.empty()) return fail(format_error_text(entry.name, image_detail::EMPTY_FILE_TEXT));
    return entry.decode(bytes, hint);
}

Result<Image> open_image(const std::filesystem::path& path, DecodeHint hint) {
    std::unique_ptr<FileSource> file = TRY(FileSource::open(path));
    std::vector<std::uint8_t> bytes = TRY(file->read_all());
    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    Image image = TRY(decode_image(bytes, ext, hint));
    // The orientation comes from the bytes already read: the same answer as reading the file again.
    MemorySource source(bytes);
    return orient_image(std::move(image), exif_orientation(source));
}
