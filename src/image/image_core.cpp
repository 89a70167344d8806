// The image record, the decoder's error texts, the accepted extensions, the byte sources and the
// budget that large decodes share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "image/decoders.h"
#include "image/image.h"

namespace {

constexpr std::array<std::string_view, 12> DECODABLE_EXTS = {"jpg",  "png", "gif",  "bmp",  "tif",  "ico",
                                                            "tga",  "qoi", "jpeg", "webp", "tiff", "avif"};
using image_detail::SHORT_READ_TEXT;

std::string os_text(int error) { return std::strerror(error); }

}  // namespace

std::size_t channels_of(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::Grey8: case PixelLayout::Grey16: return 1;
        case PixelLayout::GreyAlpha8: case PixelLayout::GreyAlpha16: return 2;
        case PixelLayout::Rgb8: case PixelLayout::Rgb16: case PixelLayout::RgbF32: return 3;
        case PixelLayout::Rgba8: case PixelLayout::Rgba16: case PixelLayout::RgbaF32: return 4;
    }
    return 1;
}

std::size_t sample_bytes_of(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::Grey16: case PixelLayout::GreyAlpha16: case PixelLayout::Rgb16: case PixelLayout::Rgba16:
            return 2;
        case PixelLayout::RgbF32: case PixelLayout::RgbaF32: return 4;
        default: return 1;
    }
}

void FreePixels::operator()(std::uint8_t* pixels) const { std::free(pixels); }

Image make_image(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
    Image image;
    image.width = width;
    image.height = height;
    image.layout = layout;
    // An allocation failure is a crash of the job, as with any other allocation.
    auto* pixels = static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(image.byte_size(), 1)));
    if (!pixels) throw std::bad_alloc();
    image.pixels.reset(pixels);
    return image;
}

Image image_detail::adopt_image(std::uint32_t width, std::uint32_t height, PixelLayout layout, void* pixels) {
    Image image;
    image.width = width;
    image.height = height;
    image.layout = layout;
    image.pixels.reset(static_cast<std::uint8_t*>(pixels));
    return image;
}

std::string unsupported_format_text(std::string_view format) {
    return "The image format " + std::string(format) + " is not supported";
}

std::string memory_limit_text() { return "Memory limit exceeded"; }

std::string format_error_text(std::string_view format, std::string_view detail) {
    std::string text = "Format error decoding " + std::string(format);
    if (!detail.empty()) text += ": " + std::string(detail);
    return text;
}

bool image_detail::over_memory_limit(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) {
    // Width and height are at most 32 bits each, so only the last product can overflow 64 bits.
    std::uint64_t pixels = width * height;
    return bytes_per_pixel != 0 && pixels > DECODE_MEMORY_LIMIT / bytes_per_pixel;
}

MemoryBudget& image_detail::decode_budget() {
    // Never destroyed: pool workers may still decode while the process ends.
    static MemoryBudget* budget = new MemoryBudget(DECODE_BUDGET_BYTES, SMALL_DECODE_BYTES);
    return *budget;
}

Image image_detail::make_held_image(MemoryTurn& turn, std::uint32_t width, std::uint32_t height, PixelLayout layout) {
    turn.hold(std::uint64_t{width} * height * channels_of(layout) * sample_bytes_of(layout));
    return make_image(width, height, layout);
}

bool decodable_ext(std::string_view ext) {
    for (std::string_view known : DECODABLE_EXTS)
        if (ext == known) return true;
    return false;
}

// ---- byte sources

Result<std::vector<std::uint8_t>> ByteSource::read_all() const {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size()));
    TRY(read_at(0, bytes));
    return bytes;
}

Result<std::unique_ptr<FileSource>> FileSource::open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_text(errno));
    struct stat info{};
    if (::fstat(fd, &info) != 0) {
        int error = errno;
        ::close(fd);
        return fail(os_text(error));
    }
    if (S_ISDIR(info.st_mode)) {
        ::close(fd);
        return fail(os_text(EISDIR));
    }
    return std::unique_ptr<FileSource>(new FileSource(fd, static_cast<std::uint64_t>(info.st_size)));
}

FileSource::~FileSource() { ::close(fd_); }

// What the file holds of its first HEAD_BYTES now; a read error keeps what came before it, and the
// reads past that are asked of the file itself, which reports the error.
void FileSource::read_head() const {
    if (!head_read_) {
        head_read_ = true;
        head_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size_, HEAD_BYTES)));
        std::size_t done = 0;
        while (done < head_.size()) {
            const ssize_t got = ::pread(fd_, head_.data() + done, head_.size() - done, static_cast<off_t>(done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        head_.resize(done);
    }
}

Result<void> FileSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    if (offset < HEAD_BYTES && out.size() <= HEAD_BYTES - offset) {
        read_head();
        if (offset + out.size() <= head_.size()) {
            if (!out.empty()) std::memcpy(out.data(), head_.data() + offset, out.size());
            return {};
        }
    }
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(os_text(errno));
        }
        if (got == 0) return fail(SHORT_READ_TEXT);
        done += static_cast<std::size_t>(got);
    }
    return {};
}

Result<std::vector<std::uint8_t>> FileSource::read_all() const {
    // Reads to the end rather than trusting the size taken at open: the file may have changed since.
    // One spare byte lets the usual case end with a single read that returns nothing.
    std::vector<std::uint8_t> bytes(size_ + 1);
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) bytes.resize(bytes.size() + 65536);
        ssize_t got = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(os_text(errno));
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

Result<void> MemorySource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return fail(SHORT_READ_TEXT);
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return {};
}
