// The fit (the size a JPEG is written at) and the area-average shrink, one pass over the source rows
// with integer sums for integer samples.
#include <algorithm>
#include <cmath>
#include <vector>

#include "image/image.h"

namespace {

// Boundaries of the source spans: span i covers [bounds[i], bounds[i + 1]). The ratio is single
// precision; the products are taken in double so that wide images keep whole-pixel spans. The ratio
// is at least 1, so no span is empty, and the last one ends at the image's edge.
std::vector<std::uint32_t> span_bounds(std::uint32_t source, std::uint32_t target) {
    float ratio = static_cast<float>(source) / static_cast<float>(target);
    std::vector<std::uint32_t> bounds(std::size_t{target} + 1);
    for (std::uint32_t i = 0; i < target; ++i) {
        double start = std::ceil(static_cast<double>(i) * static_cast<double>(ratio));
        bounds[i] = static_cast<std::uint32_t>(std::min(start, static_cast<double>(source - 1)));
        if (i > 0 && bounds[i] <= bounds[i - 1]) bounds[i] = bounds[i - 1] + 1;
    }
    bounds[target] = source;
    return bounds;
}

// CHANNELS is fixed per instance so that the innermost loop unrolls.
template <class Sample, class Sum, std::size_t CHANNELS>
void shrink_typed(const Image& from, Image& to) {
    constexpr std::size_t channels = CHANNELS;
    std::vector<std::uint32_t> xs = span_bounds(from.width, to.width);
    std::vector<std::uint32_t> ys = span_bounds(from.height, to.height);
    std::vector<Sum> sums(std::size_t{to.width} * channels);
    const auto* source = reinterpret_cast<const Sample*>(from.pixels.get());
    auto* target = reinterpret_cast<Sample*>(to.pixels.get());
    std::size_t source_row = std::size_t{from.width} * channels;
    for (std::uint32_t ty = 0; ty < to.height; ++ty) {
        std::fill(sums.begin(), sums.end(), Sum{});
        for (std::uint32_t y = ys[ty]; y < ys[ty + 1]; ++y) {
            const Sample* row = source + source_row * y;
            Sum* sum = sums.data();
            for (std::uint32_t tx = 0; tx < to.width; ++tx, sum += channels) {
                const Sample* p = row + std::size_t{xs[tx]} * channels;
                const Sample* end = row + std::size_t{xs[tx + 1]} * channels;
                for (; p < end; p += channels)
                    for (std::size_t c = 0; c < channels; ++c) sum[c] += static_cast<Sum>(p[c]);
            }
        }
        Sample* out = target + std::size_t{to.width} * channels * ty;
        std::uint64_t rows = ys[ty + 1] - ys[ty];
        for (std::uint32_t tx = 0; tx < to.width; ++tx) {
            Sum area = static_cast<Sum>(rows * (xs[tx + 1] - xs[tx]));
            for (std::size_t c = 0; c < channels; ++c) {
                Sum sum = sums[std::size_t{tx} * channels + c];
                if constexpr (std::is_floating_point_v<Sample>)
                    *out++ = static_cast<Sample>(sum / area);
                else
                    *out++ = static_cast<Sample>((sum + area / 2) / area);
            }
        }
    }
}

template <class Sample, class Sum>
void shrink_channels(const Image& from, Image& to) {
    switch (channels_of(from.layout)) {
        case 1: shrink_typed<Sample, Sum, 1>(from, to); break;
        case 2: shrink_typed<Sample, Sum, 2>(from, to); break;
        case 3: shrink_typed<Sample, Sum, 3>(from, to); break;
        default: shrink_typed<Sample, Sum, 4>(from, to); break;
    }
}

// The largest span area over both axes, to choose sums that cannot overflow.
std::uint64_t largest_area(std::uint32_t source_w, std::uint32_t source_h, FitSize size) {
    std::uint64_t w = source_w / size.width + 2, h = source_h / size.height + 2;
    return w * h;
}

}  // namespace

FitSize fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_side) {
    // An empty image has nothing to fit (the encoder refuses it).
    if ((width <= max_side && height <= max_side) || width == 0 || height == 0) return {width, height};
    double ratio = std::min(static_cast<double>(max_side) / width, static_cast<double>(max_side) / height);
    auto side = [ratio](std::uint32_t length) {
        double scaled = std::round(static_cast<double>(length) * ratio);  // halves away from zero
        return static_cast<std::uint32_t>(std::max(1.0, scaled));
    };
    return {side(width), side(height)};
}

FitSize width_fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width) {
    if (width <= max_width || height == 0) return {width, height};
    // height × max_width / width in halves of the even step, rounded up from a half, as ffmpeg rescales.
    const std::uint64_t scaled = std::uint64_t{height} * max_width, step = std::uint64_t{width} * 2;
    const std::uint64_t even = (2 * scaled + step) / (2 * step) * 2;
    return {max_width, static_cast<std::uint32_t>(std::max<std::uint64_t>(1, even))};
}

Image shrink_image(const Image& image, FitSize size) {
    // Never enlarges: a larger or empty target is held to the image's own size on that axis.
    size.width = size.width == 0 ? image.width : std::min(size.width, image.width);
    size.height = size.height == 0 ? image.height : std::min(size.height, image.height);
    if (size.width == image.width && size.height == image.height) {
        Image copy = make_image(image.width, image.height, image.layout);
        std::copy_n(image.pixels.get(), image.byte_size(), copy.pixels.get());
        return copy;
    }
    Image out = make_image(size.width, size.height, image.layout);
    bool small_sums = largest_area(image.width, image.height, size) < (std::uint64_t{1} << 32) / 65536;
    switch (sample_bytes_of(image.layout)) {
        case 1:
            if (largest_area(image.width, image.height, size) < (std::uint64_t{1} << 32) / 256)
                shrink_channels<std::uint8_t, std::uint32_t>(image, out);
            else
                shrink_channels<std::uint8_t, std::uint64_t>(image, out);
            break;
        case 2:
            if (small_sums)
                shrink_channels<std::uint16_t, std::uint32_t>(image, out);
            else
                shrink_channels<std::uint16_t, std::uint64_t>(image, out);
            break;
        default: shrink_channels<float, double>(image, out); break;
    }
    return out;
}
