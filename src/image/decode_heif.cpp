// HEIF photos (HEIC from phones and cameras) through libheif: the content check by the brands of the
// ftyp box, and the decode of the primary image with the file's transformative properties applied.
#include <libheif/heif.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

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
// What a decode holds at once, per pixel of the shown picture: libheif's planes as decoded (up to 6
// bytes at 4:4:4 past 8 bits) and the interleaved RGB it converts them to.
constexpr std::uint64_t DECODE_BYTES_PER_PIXEL = 9;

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

// libheif 1.15 stops the process (an assertion, or a lookup past its table) when a derived image, an
// identity or a grid, names as its source an item that is not an image. The file's item list and
// references are read here first, as libheif reads them, and such a file is a format error: its first
// item list, the first entry of an item named twice, and each reference's ids right after its header
// whatever size the header declares. A box this reading cannot follow is left to libheif, which
// refuses broken boxes itself.
constexpr const char* NOT_AN_IMAGE_TEXT = "a derived image refers to an item that is no image";
constexpr std::string_view IMAGE_ITEM_TYPES[] = {"hvc1", "av01", "grid", "iden", "iovl"};

struct Box {
    std::string_view type;
    Bytes body;
};

// The boxes that lie one after another in `bytes`; stops at one whose size is smaller than its header.
std::vector<Box> boxes_in(Bytes bytes) {
    std::vector<Box> boxes;
    std::size_t at = 0;
    while (at + 8 <= bytes.size()) {
        std::uint64_t size = load_u32(bytes.data() + at, ByteOrder::Big);
        std::size_t header = 8;
        if (size == 1) {
            if (at + 16 > bytes.size()) break;
            size = std::uint64_t{load_u32(bytes.data() + at + 8, ByteOrder::Big)} << 32 | load_u32(bytes.data() + at + 12, ByteOrder::Big);
            header = 16;
        } else if (size == 0) {
            size = bytes.size() - at;
        }
        if (size < header) break;
        // A box that claims more than is left is read to the end, as libheif reads it.
        size = std::min<std::uint64_t>(size, bytes.size() - at);
        boxes.push_back({std::string_view(reinterpret_cast<const char*>(bytes.data() + at + 4), 4),
                         bytes.subspan(at + header, static_cast<std::size_t>(size) - header)});
        at += static_cast<std::size_t>(size);
    }
    return boxes;
}

// Reads a big-endian number of `width` bytes at `at`, moving past it; false past the end.
bool take(Bytes bytes, std::size_t& at, std::size_t width, std::uint32_t& value) {
    if (at + width > bytes.size()) return false;
    value = width == 2 ? load_u16(bytes.data() + at, ByteOrder::Big) : load_u32(bytes.data() + at, ByteOrder::Big);
    at += width;
    return true;
}

// The item types of an iinf box's infe entries by item id, the first entry of an id kept; none when
// the box counts no entries, since libheif then reads none. Versions 0 and 1 name no type: their
// items are no images.
std::map<std::uint32_t, std::string_view> item_types(Bytes iinf) {
    std::map<std::uint32_t, std::string_view> types;
    if (iinf.size() < 4) return types;
    const std::size_t count_width = iinf[0] == 0 ? 2 : 4;
    std::size_t entries_at = 4;
    std::uint32_t count = 0;
    if (!take(iinf, entries_at, count_width, count) || count == 0) return types;
    for (const Box& infe : boxes_in(iinf.subspan(entries_at))) {
        if (infe.type != "infe" || infe.body.size() < 4) continue;
        const unsigned version = infe.body[0];
        std::size_t at = 4;
        std::uint32_t id = 0, protection = 0;
        if (!take(infe.body, at, version <= 2 ? 2 : 4, id)) continue;
        if (version < 2) {
            types.emplace(id, std::string_view());
            continue;
        }
        if (!take(infe.body, at, 2, protection) || at + 4 > infe.body.size()) continue;
        types.emplace(id, std::string_view(reinterpret_cast<const char*>(infe.body.data() + at), 4));
    }
    return types;
}

// False when a dimg reference of the file's meta box names an item that is not an image.
bool derived_images_name_images(Bytes file) {
    for (const Box& top : boxes_in(file)) {
        if (top.type != "meta" || top.body.size() < 4) continue;
        const std::vector<Box> children = boxes_in(top.body.subspan(4));
        std::map<std::uint32_t, std::string_view> types;
        auto iinf = std::find_if(children.begin(), children.end(), [](const Box& child) { return child.type == "iinf"; });
        if (iinf != children.end()) types = item_types(iinf->body);
        for (const Box& iref : children) {
            if (iref.type != "iref" || iref.body.size() < 4) continue;
            const Bytes refs = iref.body;
            const std::size_t id_width = refs[0] == 0 ? 2 : 4;
            std::size_t at = 4;
            std::uint32_t size = 0, from = 0, count = 0, to = 0;
            // A reference that runs past the box's end makes libheif refuse the file.
            while (at + 8 <= refs.size() && take(refs, at, 4, size)) {
                const std::string_view type(reinterpret_cast<const char*>(refs.data() + at), 4);
                at += 4 + (size == 1 ? 8 : 0) + (type == "uuid" ? 16 : 0);
                if (!take(refs, at, id_width, from) || !take(refs, at, 2, count)) break;
                for (std::uint32_t k = 0; k < count && take(refs, at, id_width, to); ++k) {
                    if (type != "dimg") continue;
                    auto item = types.find(to);
                    if (item == types.end() ||
                        std::find(std::begin(IMAGE_ITEM_TYPES), std::end(IMAGE_ITEM_TYPES), item->second) == std::end(IMAGE_ITEM_TYPES))
                        return false;
                }
            }
        }
    }
    return true;
}

// The picture as save_jpeg_to_width(…, fit_width) will write it, when that shrinks it and writes the
// result as it is: averaged down from libheif's rows, so that no whole copy is made.
std::optional<FitSize> shrunk_size(int width, int height, std::uint32_t fit_width) {
    if (fit_width == 0) return std::nullopt;
    const FitSize full{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
    const FitSize fitted = width_fit_size(full.width, full.height, fit_width);
    if (fitted == full || fitted.width > full.width || fitted.height > full.height ||
        width_fit_size(fitted.width, fitted.height, fit_width) != fitted)
        return std::nullopt;
    return fitted;
}

Result<Image> copy_rgb(const heif_image* picture, std::uint32_t fit_width) {
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(picture, heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(picture, heif_channel_interleaved);
    const int height = heif_image_get_height(picture, heif_channel_interleaved);
    if (!plane || width <= 0 || height <= 0 || stride < 3 * width)
        return fail(format_error_text(HEIF_NAME, image_detail::NO_IMAGE_TEXT));
    if (const std::optional<FitSize> fitted = shrunk_size(width, height, fit_width)) {
        image_detail::AreaAverage average(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                                          PixelLayout::Rgb8, 1, *fitted);
        for (int y = 0; y < height; ++y) average.add_rows(plane + static_cast<std::ptrdiff_t>(y) * stride, 1);
        return average.take();
    }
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

Result<Image> decode_heif(std::span<const std::uint8_t> bytes, std::uint32_t fit_width) {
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
    if (!derived_images_name_images(bytes)) return fail(format_error_text(HEIF_NAME, NOT_AN_IMAGE_TEXT));

    MemoryTurn turn(image_detail::decode_budget());
    turn.hold(static_cast<std::uint64_t>(std::max(heif_image_handle_get_width(handle.get()), 0)) *
              static_cast<std::uint64_t>(std::max(heif_image_handle_get_height(handle.get()), 0)) * DECODE_BYTES_PER_PIXEL);
    Owned<heif_decoding_options> options(heif_decoding_options_alloc());
    options->convert_hdr_to_8bit = 1;
    heif_image* decoded = nullptr;
    error = heif_decode_image(handle.get(), &decoded, heif_colorspace_RGB, heif_chroma_interleaved_RGB, options.get());
    Owned<const heif_image> picture(decoded);
    if (failed(error)) return fail(heif_error_text(error));
    return copy_rgb(picture.get(), fit_width);
}

Result<Image> open_heif(const std::filesystem::path& path, std::uint32_t fit_width) {
    std::unique_ptr<FileSource> file = TRY(FileSource::open(path));
    std::vector<std::uint8_t> bytes = TRY(file->read_all());
    return decode_heif(bytes, fit_width);
}
