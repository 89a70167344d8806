// Fixtures for the image and rawprev tests: synthetic images, JPEG bytes made by our own encoder with
// an EXIF orientation spliced in, JPEGs written by libjpeg itself, a byte writer for TIFF-like and other
// hand-built files, and ffmpeg.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "image/image.h"
#include "support/temp_dir.h"

extern char** environ;

namespace fixtures {

inline std::span<const std::uint8_t> as_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A gradient: red across, green down, blue constant; in any 8-bit layout.
inline Image pattern_image(std::uint32_t width, std::uint32_t height, PixelLayout layout = PixelLayout::Rgb8) {
    Image image = make_image(width, height, layout);
    std::size_t channels = channels_of(layout);
    std::uint8_t* p = image.pixels.get();
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x, p += channels) {
            std::uint8_t v[4] = {static_cast<std::uint8_t>(x * 255 / std::max(1u, width - 1)),
                                 static_cast<std::uint8_t>(y * 255 / std::max(1u, height - 1)), 128, 255};
            for (std::size_t c = 0; c < channels; ++c) p[c] = v[c];
        }
    return image;
}

// The bytes of a JPEG of `image` written by save_jpeg at its own size.
inline std::string encode_jpeg(Image image, std::uint8_t quality = 90) {
    TempDir dir;
    std::filesystem::path path = dir / "encoded.jpg";
    std::uint32_t side = std::max(image.width, image.height);
    if (!save_jpeg(std::move(image), path, side, quality)) return {};
    return read_file(path);
}

// How libjpeg_file lays out its scans: one scan of every component, progressive scans, or one
// sequential scan per component.
enum class JpegScans { Interleaved, Progressive, PerComponent };

// A JPEG written through libjpeg itself, for what our encoder does not write: progressive and other
// multi-scan files, grey and CMYK files. Grey files get a ramp across; RGB files a ramp across in red,
// the reverse in green and one down in blue; CMYK files the one pixel value `cmyk` everywhere.
inline std::string libjpeg_file(std::uint32_t width, std::uint32_t height, J_COLOR_SPACE space, JpegScans scans,
                                std::array<JSAMPLE, 4> cmyk = {}) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    int components = space == JCS_CMYK ? 4 : space == JCS_RGB ? 3 : 1;
    info.image_width = width, info.image_height = height, info.input_components = components;
    info.in_color_space = space;
    jpeg_set_defaults(&info);
    std::vector<jpeg_scan_info> per_component(static_cast<std::size_t>(components));
    if (scans == JpegScans::Progressive) jpeg_simple_progression(&info);
    if (scans == JpegScans::PerComponent) {
        for (int c = 0; c < components; ++c) per_component[c] = {1, {c}, 0, 63, 0, 0};
        info.scan_info = per_component.data();
        info.num_scans = components;
    }
    jpeg_start_compress(&info, TRUE);
    std::vector<JSAMPLE> row(std::size_t{width} * components);
    while (info.next_scanline < height) {
        const std::uint32_t y = info.next_scanline;
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto across = static_cast<JSAMPLE>(x * 255 / width), down = static_cast<JSAMPLE>(y * 255 / height);
            const JSAMPLE rgb[3] = {across, static_cast<JSAMPLE>(255 - across), down};
            for (int c = 0; c < components; ++c)
                row[x * components + c] = space == JCS_CMYK ? cmyk[c] : space == JCS_RGB ? rgb[c] : across;
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string bytes(reinterpret_cast<char*>(out), size);
    std::free(out);
    return bytes;
}

// Sets the frame size in a JPEG's start-of-frame segment (baseline, extended or progressive).
inline std::string with_jpeg_size(std::string jpeg, std::uint16_t width, std::uint16_t height) {
    for (std::size_t at = 2; at + 9 < jpeg.size();) {
        auto marker = static_cast<std::uint8_t>(jpeg[at + 1]);
        std::size_t length = static_cast<std::uint8_t>(jpeg[at + 2]) << 8 | static_cast<std::uint8_t>(jpeg[at + 3]);
        if (marker >= 0xC0 && marker <= 0xC2) {
            jpeg[at + 5] = static_cast<char>(height >> 8), jpeg[at + 6] = static_cast<char>(height & 255);
            jpeg[at + 7] = static_cast<char>(width >> 8), jpeg[at + 8] = static_cast<char>(width & 255);
            break;
        }
        at += 2 + length;
    }
    return jpeg;
}

// Appends numbers in one byte order; positions can be patched later.
class ByteWriter {
public:
    explicit ByteWriter(ByteOrder order = ByteOrder::Little) : order_(order) {}
    ByteWriter& u8(std::uint32_t v) { bytes_.push_back(static_cast<char>(v)); return *this; }
    ByteWriter& u16(std::uint32_t v) {
        return order_ == ByteOrder::Little ? u8(v & 255).u8(v >> 8 & 255) : u8(v >> 8 & 255).u8(v & 255);
    }
    ByteWriter& u32(std::uint32_t v) {
        return order_ == ByteOrder::Little ? u16(v & 0xFFFF).u16(v >> 16) : u16(v >> 16).u16(v & 0xFFFF);
    }
    ByteWriter& text(std::string_view t) { bytes_.append(t); return *this; }
    ByteWriter& pad_to(std::size_t size) { if (bytes_.size() < size) bytes_.resize(size, '\0'); return *this; }
    void patch_u32(std::size_t at, std::uint32_t v) {
        ByteWriter w(order_);
        w.u32(v);
        bytes_.replace(at, 4, w.bytes());
    }
    std::size_t size() const { return bytes_.size(); }
    const std::string& bytes() const { return bytes_; }

private:
    ByteOrder order_;
    std::string bytes_;
};

struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
};

// Writes one IFD (entries then the next offset); SHORT values sit in the first two bytes of the field.
inline void write_ifd(ByteWriter& w, const std::vector<Entry>& entries, std::uint32_t next) {
    w.u16(static_cast<std::uint32_t>(entries.size()));
    for (const Entry& e : entries) {
        w.u16(e.tag).u16(e.type).u32(e.count);
        if (e.type == 3) w.u16(e.value).u16(0);
        else if (e.type == 1) w.u8(e.value).u8(0).u8(0).u8(0);
        else w.u32(e.value);
    }
    w.u32(next);
}

// A bare TIFF structure whose IFD0 holds one Orientation entry of the given type.
inline std::string exif_tiff(std::uint32_t orientation, ByteOrder order = ByteOrder::Little, std::uint16_t type = 3) {
    ByteWriter w(order);
    w.text(order == ByteOrder::Little ? "II" : "MM").u16(42).u32(8);
    write_ifd(w, {{0x0112, type, 1, orientation}}, 0);
    return w.bytes();
}

// The JPEG with an APP1 "Exif" segment holding `orientation` right after its start marker.
inline std::string with_exif(const std::string& jpeg, std::uint32_t orientation) {
    std::string tiff = exif_tiff(orientation, ByteOrder::Big);
    std::string segment = "\xFF\xE1";
    std::size_t length = 2 + 6 + tiff.size();
    segment += static_cast<char>(length >> 8);
    segment += static_cast<char>(length & 255);
    segment += std::string("Exif\0\0", 6) + tiff;
    return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

// A Radiance picture of width × height with the RGBE values of radiance_pixel: run-length scanlines
// from 8 pixels wide, flat pixels below.
inline std::array<std::uint8_t, 4> radiance_pixel(std::uint32_t x, std::uint32_t y, std::uint32_t width) {
    return {static_cast<std::uint8_t>(x < width / 2 ? 200 : 8 * x), static_cast<std::uint8_t>(40 * y), 128,
            static_cast<std::uint8_t>(128 + x % 3)};
}

inline std::string radiance_file(std::uint32_t width, std::uint32_t height) {
    std::string out = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " +
                      std::to_string(width) + "\n";
    for (std::uint32_t y = 0; y < height; ++y) {
        std::vector<std::array<std::uint8_t, 4>> row(width);
        for (std::uint32_t x = 0; x < width; ++x) row[x] = radiance_pixel(x, y, width);
        if (width < 8) {
            for (const auto& p : row) out.append(reinterpret_cast<const char*>(p.data()), 4);
            continue;
        }
        out += ByteWriter(ByteOrder::Big).u8(2).u8(2).u16(width).bytes();
        for (int c = 0; c < 4; ++c) {
            // The left half of the red channel as one run, everything else as literal stretches.
            std::uint32_t x = 0;
            if (c == 0) {
                out += static_cast<char>(128 + width / 2), out += static_cast<char>(row[0][0]);
                x = width / 2;
            }
            for (; x < width; x += std::min(width - x, 128u)) {
                std::uint32_t count = std::min(width - x, 128u);
                out += static_cast<char>(count);
                for (std::uint32_t i = 0; i < count; ++i) out += static_cast<char>(row[x + i][c]);
            }
        }
    }
    return out;
}

// An animated WebP of one frame: the "VP8 " chunk of the still WebP `still` (40 × 30) placed at 4, 6 on
// a canvas of 64 × 48.
inline std::string animated_webp(const std::string& still) {
    std::string frame = still.substr(12);
    auto u24 = [](std::uint32_t v) { return ByteWriter().u8(v & 255).u8(v >> 8 & 255).u8(v >> 16).bytes(); };
    ByteWriter body;
    body.text("WEBP").text("VP8X").u32(10).u8(0x12).u8(0).u8(0).u8(0).text(u24(63)).text(u24(47));
    body.text("ANIM").u32(6).u32(0).u16(0);
    body.text("ANMF").u32(static_cast<std::uint32_t>(16 + frame.size()));
    body.text(u24(2)).text(u24(3)).text(u24(39)).text(u24(29)).text(u24(100)).u8(0).text(frame);
    return ByteWriter().text("RIFF").u32(static_cast<std::uint32_t>(body.size())).bytes() + body.bytes();
}

// Runs a program with an argument vector; true when it exited with status 0.
inline bool run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An ffmpeg test picture of width × height written to `path` (the encoder follows the extension).
inline bool ffmpeg_picture(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                           std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height),
                                     "-frames:v", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(path.string());
    return run(args);
}

}  // namespace fixtures
