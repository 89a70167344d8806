// The fit (the size a JPEG is written at) and the area average, applied to rows as they arrive in
// stored order and turned by an EXIF orientation on the way, with integer sums for integer samples.
// shrink_image is the same average over an image already in memory.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <type_traits>
#include <vector>

#include "image/decoders.h"
#include "image/image.h"

namespace image_detail {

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

// The spans of one turned axis in the order the stored pixels come: when the axis runs against the
// stored order, stored span i is turned span (count - 1 - i).
std::vector<std::uint32_t> stored_bounds(std::uint32_t source, std::uint32_t target, bool reversed) {
    std::vector<std::uint32_t> bounds = span_bounds(source, target);
    if (!reversed) return bounds;
    std::vector<std::uint32_t> stored(bounds.size());
    for (std::size_t i = 0; i < bounds.size(); ++i) stored[i] = source - bounds[bounds.size() - 1 - i];
    return stored;
}

// How the orientations (EXIF meanings, as orient_image applies them) move stored pixels: whether a
// stored row becomes a column of the upright image, and whether the stored x and y run backwards in it.
struct Turn {
    bool swaps = false;
    bool reverse_x = false;
    bool reverse_y = false;
};

Turn turn_of(std::uint32_t orientation) {
    switch (orientation) {
        case 2: return {false, true, false};  // mirror left-right
        case 3: return {false, true, true};   // rotate 180°
        case 4: return {false, false, true};  // mirror top-bottom
        case 5: return {true, false, false};  // transpose
        case 6: return {true, false, true};   // rotate 90° clockwise: stored row y is column h - 1 - y
        case 7: return {true, true, true};    // transverse
        case 8: return {true, true, false};   // rotate 270° clockwise: stored column x is row w - 1 - x
        default: return {};
    }
}

// The largest span area over both axes, to choose sums that cannot overflow.
std::uint64_t largest_area(std::uint32_t source_w, std::uint32_t source_h, FitSize size) {
    std::uint64_t w = source_w / size.width + 2, h = source_h / size.height + 2;
    return w * h;
}

}  // namespace

// One band of stored rows is summed at a time: the rows that fall into one row of target pixels (or,
// when the turn swaps the axes, into one column), so the sums are one line of target pixels and no
// full-size buffer is held. CHANNELS is fixed per instance so that the innermost loop unrolls.
template <class Sample, class Sum, std::size_t CHANNELS>
class AreaAverage::Lines final : public AreaAverage::Reducer {
public:
    Lines(std::uint32_t width, std::uint32_t height, Turn turn, Image& out)
        : turn_(turn), out_(out), across_(stored_bounds(width, turn.swaps ? out.height : out.width, turn.reverse_x)),
          down_(stored_bounds(height, turn.swaps ? out.width : out.height, turn.reverse_y)),
          sums_((across_.size() - 1) * CHANNELS) {}

    void add_row(const std::uint8_t* bytes) override {
        const auto* row = reinterpret_cast<const Sample*>(bytes);
        Sum* sum = sums_.data();
        for (std::size_t i = 0; i + 1 < across_.size(); ++i, sum += CHANNELS) {
            const Sample* p = row + std::size_t{across_[i]} * CHANNELS;
            const Sample* end = row + std::size_t{across_[i + 1]} * CHANNELS;
            for (; p < end; p += CHANNELS)
                for (std::size_t c = 0; c < CHANNELS; ++c) sum[c] += static_cast<Sum>(p[c]);
        }
        if (++row_ == down_[band_ + 1]) finish_band();
    }

private:
    // Writes the band's target pixels and starts the next band.
    void finish_band() {
        const std::size_t lines = down_.size() - 1, count = across_.size() - 1;
        const std::size_t line = turn_.reverse_y ? lines - 1 - band_ : band_;
        const std::uint64_t rows = down_[band_ + 1] - down_[band_];
        auto* target = reinterpret_cast<Sample*>(out_.pixels.get());
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t along = turn_.reverse_x ? count - 1 - i : i;
            const std::size_t x = turn_.swaps ? line : along, y = turn_.swaps ? along : line;
            Sample* pixel = target + (y * out_.width + x) * CHANNELS;
            const Sum area = static_cast<Sum>(rows * (across_[i + 1] - across_[i]));
            for (std::size_t c = 0; c < CHANNELS; ++c) {
                const Sum sum = sums_[i * CHANNELS + c];
                if constexpr (std::is_floating_point_v<Sample>)
                    pixel[c] = static_cast<Sample>(sum / area);
                else
                    pixel[c] = static_cast<Sample>((sum + area / 2) / area);
            }
        }
        std::fill(sums_.begin(), sums_.end(), Sum{});
        ++band_;
    }

    Turn turn_;
    Image& out_;
    std::vector<std::uint32_t> across_;  // spans along a stored row
    std::vector<std::uint32_t> down_;    // bands of stored rows
    std::vector<Sum> sums_;
    std::uint32_t row_ = 0;
    std::size_t band_ = 0;
};

template <class Sample, class Sum>
std::unique_ptr<AreaAverage::Reducer> AreaAverage::lines_for(std::uint32_t width, std::uint32_t height,
                                                              std::uint32_t orientation, Image& out) {
    const Turn turn = turn_of(orientation);
    switch (channels_of(out.layout)) {
        case 1: return std::make_unique<Lines<Sample, Sum, 1>>(width, height, turn, out);
        case 2: return std::make_unique<Lines<Sample, Sum, 2>>(width, height, turn, out);
        case 3: return std::make_unique<Lines<Sample, Sum, 3>>(width, height, turn, out);
        default: return std::make_unique<Lines<Sample, Sum, 4>>(width, height, turn, out);
    }
}

// Integer samples are summed in 32 bits when the largest span cannot overflow them.
template <class Sample>
std::unique_ptr<AreaAverage::Reducer> AreaAverage::reducer_for(std::uint32_t width, std::uint32_t height,
                                                                std::uint32_t orientation, FitSize size, Image& out) {
    if constexpr (std::is_floating_point_v<Sample>) {
        return lines_for<Sample, double>(width, height, orientation, out);
    } else {
        const bool swaps = turn_of(orientation).swaps;
        const std::uint64_t area = largest_area(swaps ? height : width, swaps ? width : height, size);
        const std::uint64_t samples = std::uint64_t{1} << (8 * sizeof(Sample));
        if (area < (std::uint64_t{1} << 32) / samples) return lines_for<Sample, std::uint32_t>(width, height, orientation, out);
        return lines_for<Sample, std::uint64_t>(width, height, orientation, out);
    }
}

AreaAverage::AreaAverage(std::uint32_t width, std::uint32_t height, PixelLayout layout, std::uint32_t orientation,
                         FitSize size)
    : out_(make_image(size.width, size.height, layout)), row_bytes_(out_.pixel_bytes() * width), rows_left_(height) {
    switch (sample_bytes_of(layout)) {
        case 1: reducer_ = reducer_for<std::uint8_t>(width, height, orientation, size, out_); break;
        case 2: reducer_ = reducer_for<std::uint16_t>(width, height, orientation, size, out_); break;
        default: reducer_ = reducer_for<float>(width, height, orientation, size, out_); break;
    }
}

AreaAverage::~AreaAverage() = default;

void AreaAverage::add_rows(const std::uint8_t* rows, std::uint32_t count) {
    assert(count <= rows_left_);
    for (std::uint32_t i = 0; i < count; ++i) reducer_->add_row(rows + row_bytes_ * i);
    rows_left_ -= count;
}

Image AreaAverage::take() {
    assert(rows_left_ == 0);
    return std::move(out_);
}

}  // namespace image_detail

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
    if (width == 0 || height == 0) return {width, height};
    const std::uint32_t fitted = std::min(width, max_width);
    // height × fitted / width in halves of the even step, rounded up from a half, as ffmpeg rescales;
    // so a picture no wider than max_width with an odd height gets a row more, as in ffmpeg's frame.
    const std::uint64_t scaled = std::uint64_t{height} * fitted, step = std::uint64_t{width} * 2;
    const std::uint64_t even = (2 * scaled + step) / (2 * step) * 2;
    return {fitted, static_cast<std::uint32_t>(std::max<std::uint64_t>(1, even))};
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
    image_detail::AreaAverage average(image.width, image.height, image.layout, 1, size);
    average.add_rows(image.pixels.get(), image.height);
    return average.take();
}
