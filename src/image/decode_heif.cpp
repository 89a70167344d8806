// HEIF photos (HEIC from phones and cameras) through libheif: the content check by the brands of the
// ftyp box, and the decode of the primary image with the file's transformative properties applied.
#include <libheif/heif.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <mutex>

#include "image/decoders.h"
#include "image/image.h"

namespace {

using image_detail::Bytes;
using image_detail::HEIF_NAME;

// Still-image HEIF: the codec-neutral brand and the HEVC ones. Image sequences alone (msf1, hevc) are
// tracks, as in a video file, and stay with ffmpeg; a file that lists an AVIF brand is AVIF, which
// stays without a decoder whatever it is named.
constexpr std::string_view HEIF_IMAGE_BRANDS[] = {"mif1", "heic", "heix", "heim", "heis"};
constexpr std::string_view AVIF_BRANDS[] = {"avif", "avis"};
// The ftyp box comes first and lists a handful of brands.
constexpr std::size_t HEAD_BYTES = 256;
constexpr std::uint64_t RGB_BYTES = 3;

struct HeifFree {
    void operator()(heif_context* context) const { heif_context_free(context); }
    void operator()(const heif_image_handle* handle) const { heif_image_handle_release(handle); }
    void operator()(const heif_image* image) const { heif_image_release(image); }
    void operator()(heif_decoding_options* options) const { heif_decoding_options_free(options); }
};
template <class T>
using Owned = std::unique_ptr<T, HeifFree>;

// libheif keeps process-wide decoder tables. It is started once and never stopped: decodes may run on
// threads that live until the process ends.
void start_libheif() {
    static std::once_flag started;
    std::call_once(started, [] { heif_init(nullptr); });
}

// libheif's refusal of a size beyond its own limits is the memory limit; every other failure is a
// format error with libheif's message, some of which end in a line feed.
std::string heif_error_text(const heif_error& error) {
    if (error.subcode == heif_suberror_Security_limit_exceeded) return memory_limit_text();
    std::string detail = error.message ? error.message : "";
    while (!detail.empty() && std::isspace(static_cast<unsigned char>(detail.back()))) detail.pop_back();
    return format_error_text(HEIF_NAME, detail);
}

bool failed(const heif_error& error) { return error.code != heif_error_Ok; }

// A grid's or an overlay's canvas is sized by its own box, which neither of the handle's sizes shows,
// and libheif bounds only each side of it: no side may pass that of the largest square image within the
// memory limit.
int largest_side() {
    return static_cast<int>(std::sqrt(static_cast<double>(image_detail::DECODE_MEMORY_LIMIT / RGB_BYTES)));
}

// The stored size and the shown size (turned, cropped) both bound what the decode allocates.
bool over_limit(const heif_image_handle* handle) {
    auto side = [](int value) { return static_cast<std::uint64_t>(std::max(value, 0)); };
    return image_detail::over_memory_limit(side(heif_image_handle_get_width(handle)),
                                           side(heif_image_handle_get_height(handle)), RGB_BYTES) ||
           image_detail::over_memory_limit(side(heif_image_handle_get_ispe_width(handle)),
                                           side(heif_image_handle_get_ispe_height(handle)), RGB_BYTES);
}

Result<Image> copy_rgb(const heif_image* picture) {
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(picture, heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(picture, heif_channel_interleaved);
    const int height = heif_image_get_height(picture, heif_channel_interleaved);
    if (!plane || width <= 0 || height <= 0 || stride < 3 * width)
        return fail(format_error_text(HEIF_NAME, image_detail::NO_IMAGE_TEXT));
    Image image = make_image(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), PixelLayout::Rgb8);
    for (int y = 0; y < height; ++y)
        std::memcpy(image.pixels.get() + y * image.row_bytes(), plane + static_cast<std::ptrdiff_t>(y) * stride,
                    image.row_bytes());
    return image;
}

}  // namespace

bool image_detail::ftyp_lists(Bytes head, std::span<const std::string_view> brands) {
    if (head.size() < 16 || std::memcmp(head.data() + 4, "ftyp", 4) != 0) return false;
    std::uint64_t size = load_u32(head.data(), ByteOrder::Big), start = 8;
    if (size == 1) {  // a 64-bit size follows the type
        size = std::uint64_t{load_u32(head.data() + 8, ByteOrder::Big)} << 32 | load_u32(head.data() + 12, ByteOrder::Big);
        start = 16;
    } else if (size == 0) {  // the box runs to the end of the file
        size = head.size();
    }
    if (size < start) return false;
    const std::uint64_t end = std::min<std::uint64_t>(size, head.size());
    for (std::uint64_t at = start; at + 4 <= end; at += 4) {
        if (at == start + 4) continue;  // the minor version, not a brand
        for (std::string_view brand : brands)
            if (std::memcmp(head.data() + at, brand.data(), 4) == 0) return true;
    }
    return false;
}

bool heif_photo(std::string_view ext, const std::filesystem::path& path) {
    if (ext != "heic" && ext != "heif") return false;
    Result<std::unique_ptr<FileSource>> file = FileSource::open(path);
    if (!file) return false;
    std::uint8_t head_bytes[HEAD_BYTES];
    std::span<std::uint8_t> head(head_bytes, static_cast<std::size_t>(std::min<std::uint64_t>((*file)->size(), HEAD_BYTES)));
    if (!(*file)->read_at(0, head)) return false;
    return image_detail::ftyp_lists(head, HEIF_IMAGE_BRANDS) && !image_detail::ftyp_lists(head, AVIF_BRANDS);
}

Result<Image> decode_heif(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return fail(format_error_text(HEIF_NAME, image_detail::EMPTY_FILE_TEXT));
    start_libheif();
    Owned<heif_context> context(heif_context_alloc());
    heif_context_set_maximum_image_size_limit(context.get(), largest_side());
    heif_error error = heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(), nullptr);
    if (failed(error)) return fail(heif_error_text(error));
    heif_image_handle* primary = nullptr;
    error = heif_context_get_primary_image_handle(context.get(), &primary);
    Owned<const heif_image_handle> handle(primary);
    if (failed(error)) return fail(heif_error_text(error));
    if (over_limit(handle.get())) return fail(memory_limit_text());

    Owned<heif_decoding_options> options(heif_decoding_options_alloc());
    options->convert_hdr_to_8bit = 1;
    heif_image* decoded = nullptr;
    error = heif_decode_image(handle.get(), &decoded, heif_colorspace_RGB, heif_chroma_interleaved_RGB, options.get());
    Owned<const heif_image> picture(decoded);
    if (failed(error)) return fail(heif_error_text(error));
    return copy_rgb(picture.get());
}

Result<Image> open_heif(const std::filesystem::path& path) {
    std::unique_ptr<FileSource> file = TRY(FileSource::open(path));
    std::vector<std::uint8_t> bytes = TRY(file->read_all());
    return decode_heif(bytes);
}
