// save_jpeg: fit, area average, conversion to 8-bit RGB and a baseline JFIF 1.02 JPEG at 4:4:4 with the
// Annex K tables scaled by the IJG rule (jpeg_set_quality) and the standard Huffman tables.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

#include "image/image.h"

namespace {

std::string os_text(int error) { return std::strerror(error); }

// mkdir -p with mode 0777 before the umask; an existing folder is no error.
Result<void> create_parents(const std::filesystem::path& path) {
    // An empty parent means the path names a file in the current directory, so there is nothing to
    // create; create_directories also reports no error for folders that already exist.
    std::filesystem::path parent = path.parent_path();
    if (parent.empty()) return {};
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return fail(os_text(error.value()));
    return {};
}

std::uint8_t to_byte(std::uint8_t v) { return v; }
// Rounds to the nearest byte, with the sum fitting in 32 bits (65535 × 255 + 32767 is under 2^24).
// For example, 65535 gives 255 and 128 gives 0 (65407 / 65535), while 129 is the first value to
// give 1 (65662 / 65535).
std::uint8_t to_byte(std::uint16_t v) { return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u); }
std::uint8_t to_byte(float v) {
    // NaN becomes 0 and values outside 0 to 1 are clamped. Adding 0.5 rounds to the nearest byte,
    // so 0.5 gives 128 (127.5 + 0.5).
    float clamped = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
    return static_cast<std::uint8_t>(clamped * 255.0f + 0.5f);
}

// Grey goes into all three channels; alpha is dropped, not blended, so transparent pixels keep their colour.
template <class Sample>
void convert_rows(const Image& image, std::uint8_t* out) {
    std::size_t channels = channels_of(image.layout);
    const auto* in = reinterpret_cast<const Sample*>(image.pixels.get());
    std::size_t pixels = std::size_t{image.width} * image.height;
    for (std::size_t i = 0; i < pixels; ++i, in += channels, out += 3) {
        // With one or two channels the first is used as grey; the stride of `channels` steps over
        // the second. With three or more, only the first three are read.
        if (channels <= 2) {
            out[0] = out[1] = out[2] = to_byte(in[0]);
        } else {
            out[0] = to_byte(in[0]);
            out[1] = to_byte(in[1]);
            out[2] = to_byte(in[2]);
        }
    }
}

Image to_rgb8(Image image) {
    if (image.layout == PixelLayout::Rgb8) return image;
    Image out = make_image(image.width, image.height, PixelLayout::Rgb8);
    // Samples of one or two bytes are integers; any other sample size is read as float.
    switch (sample_bytes_of(image.layout)) {
        case 1: convert_rows<std::uint8_t>(image, out.pixels.get()); break;
        case 2: convert_rows<std::uint16_t>(image, out.pixels.get()); break;
        default: convert_rows<float>(image, out.pixels.get()); break;
    }
    return out;
}

// Holds everything that must still be valid after libjpeg jumps back: client_data points here so
// on_error can find the jump buffer and the message buffer.
struct EncodeJob {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
    unsigned char* output = nullptr;
    unsigned long output_size = 0;
};

// Replaces libjpeg's default error_exit. It formats the error into the job and jumps back to the
// setjmp in encode, so control never returns into libjpeg.
[[noreturn]] void on_error(j_common_ptr info) {
    auto* job = reinterpret_cast<EncodeJob*>(info->client_data);
    info->err->format_message(info, job->message);
    std::longjmp(job->jump, 1);
}

// Encodes into job.output (malloc'd by libjpeg); false with job.message on failure.
bool encode(EncodeJob& job, const Image& rgb, int quality) {
    jpeg_compress_struct& info = job.info;
    info.err = jpeg_std_error(&job.errors);
    job.errors.error_exit = on_error;
    info.client_data = &job;
    // Reached a second time, with a non-zero value, when on_error jumps. Destroying the compressor
    // frees libjpeg's state; any output buffer stays in job.output for the caller to free.
    if (setjmp(job.jump)) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &job.output, &job.output_size);
    info.image_width = rgb.width;
    info.image_height = rgb.height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // jpeg_set_defaults reads in_color_space, so the colour space has to be set first. Passing
    // TRUE to jpeg_set_quality limits the table entries to the 8-bit range that baseline needs.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    // The defaults sample the luma channel at 2×2. Setting every factor to 1 keeps full-resolution
    // chroma, which is 4:4:4.
    for (int c = 0; c < 3; ++c) info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
    info.write_JFIF_header = TRUE;
    info.JFIF_major_version = 1;
    info.JFIF_minor_version = 2;
    // A density unit of 0 records only the pixel aspect ratio, here 1:1.
    info.density_unit = 0;
    info.X_density = 1;
    info.Y_density = 1;
    info.optimize_coding = FALSE;
    jpeg_start_compress(&info, TRUE);
    std::size_t stride = rgb.row_bytes();
    // Writes one row per call. Each row pointer is taken from the stride and next_scanline, which
    // libjpeg advances after each write.
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = rgb.pixels.get() + stride * info.next_scanline;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

Result<void> write_all(int fd, const unsigned char* bytes, std::size_t size) {
    // write may accept fewer bytes than it is given, so the loop advances by whatever was written.
    // A call interrupted by a signal is simply retried.
    while (size > 0) {
        ssize_t put = ::write(fd, bytes, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            return fail(os_text(errno));
        }
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
    return {};
}

// The image at `height` rows, each the source row under the target row's centre.
Image stretch_rows(const Image& image, std::uint32_t height) {
    Image out = make_image(image.width, height, image.layout);
    const std::size_t row = image.row_bytes();
    for (std::uint32_t y = 0; y < height; ++y) {
        // Maps each target row's centre to a source row. For example, 3 source rows stretched to 4
        // give source rows 0, 1, 1 and 2 (1·3/8, 3·3/8, 5·3/8 and 7·3/8, rounded down).
        const std::uint64_t source = (std::uint64_t{2} * y + 1) * image.height / (std::uint64_t{2} * height);
        std::copy_n(image.pixels.get() + source * row, row, out.pixels.get() + std::size_t{y} * row);
    }
    return out;
}

}  // namespace

Result<void> save_jpeg_to_width(Image image, const std::filesystem::path& path, std::uint32_t max_width,
                                std::uint8_t quality) {
    const FitSize size = width_fit_size(image.width, image.height, max_width);
    // Only a picture that keeps its width grows, and only by a row.
    if (size.height > image.height) image = stretch_rows(image, size.height);
    else if (size.width != image.width || size.height != image.height) image = shrink_image(image, size);
    // Its own longest side as the square keeps the image as it now is.
    const std::uint32_t own_side = std::max(image.width, image.height);
    return save_jpeg(std::move(image), path, own_side, quality);
}

Result<void> save_jpeg(Image image, const std::filesystem::path& path, std::uint32_t max_side, std::uint8_t quality) {
    TRY(create_parents(path));
    FitSize size = fit_size(image.width, image.height, max_side);
    if (size.width != image.width || size.height != image.height) image = shrink_image(image, size);
    // Mode 0666 is reduced by the umask. The file is created and truncated before the encode runs.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_text(errno));
    Image rgb = to_rgb8(std::move(image));
    auto job = std::make_unique<EncodeJob>();
    // A quality of 0 is raised to 1.
    bool encoded = encode(*job, rgb, std::clamp<int>(quality, 1, 100));
    Result<void> written = encoded ? write_all(fd, job->output, job->output_size) : fail(job->message);
    // Freed whether or not the encode succeeded; free does nothing with a null pointer.
    std::free(job->output);
    // A close error is reported only when the write itself succeeded, so the first failure is the
    // one returned.
    if (::close(fd) != 0 && written) return fail(os_text(errno));
    return written;
}
