// The sink that decoders hand their rows to (kept whole, or averaged down as they arrive), and the
// buffered front-to-back reader of a byte source that the row-by-row decoders pull their input through.
#include <algorithm>
#include <cassert>
#include <cstring>

#include "image/decoders.h"

namespace image_detail {

namespace {

// Each refill reads up to 256 KiB, or only what is left of the source when that is less.
constexpr std::size_t READ_BUFFER = 256 * 1024;

// Orientations 5 to 8 swap width and height, and 2 to 8 move pixels at all; any other value leaves
// the image as it is.
bool swaps_axes(std::uint32_t orientation) { return orientation >= 5 && orientation <= 8; }
bool turns(std::uint32_t orientation) { return orientation >= 2 && orientation <= 8; }

}  // namespace

// Returns true when the rows are kept whole, or false after setting up an averager that takes them
// as they arrive. The fit is judged on the upright size: for example, a 4000 × 3000 decode with
// orientation 6 is fitted as 3000 × 4000. Float samples with a turning orientation are always kept
// whole, then turned and shrunk in finish.
bool ImageSink::prepare(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
    const bool swaps = swaps_axes(hint_.orientation);
    const FitSize upright{swaps ? height : width, swaps ? width : height};
    const FitSize fitted = hint_.fit_side ? fit_size(upright.width, upright.height, hint_.fit_side) : upright;
    const bool float_turned = sample_bytes_of(layout) == 4 && turns(hint_.orientation);
    row_bytes_ = channels_of(layout) * sample_bytes_of(layout) * width;
    height_ = height;
    if (fitted == upright || float_turned) return true;
    average_.emplace(width, height, layout, hint_.orientation, fitted);
    return false;
}

void ImageSink::begin(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
    // Whole storage is allocated only when no averager is used.
    if (prepare(width, height, layout)) whole_ = make_held_image(turn_, width, height, layout);
}

std::uint8_t* ImageSink::room(std::uint32_t rows) {
    // With no averager, the decoder writes straight into the whole image at the next unfilled row,
    // and commit only advances the count.
    assert(filled_ + rows <= height_);
    if (!average_) return whole_.pixels.get() + row_bytes_ * filled_;
    // Most decoders ask for a few rows at a time; an interlaced PNG or a TIFF of one strip asks for
    // all of them.
    const std::size_t wanted = row_bytes_ * rows;
    // scratch_ only grows, and the turn is asked for more only when a request is larger than any
    // before.
    if (wanted > scratch_.size()) turn_.hold(wanted);
    scratch_.resize(wanted);
    return scratch_.data();
}

void ImageSink::commit(std::uint32_t rows) {
    // Must follow room with the same number of rows, since the averager reads them from scratch_.
    if (average_) average_->add_rows(scratch_.data(), rows);
    filled_ += rows;
}

void ImageSink::put(const std::uint8_t* rows, std::uint32_t count) {
    assert(filled_ + count <= height_);
    if (average_)
        average_->add_rows(rows, count);
    else
        std::memcpy(whole_.pixels.get() + row_bytes_ * filled_, rows, row_bytes_ * count);
    filled_ += count;
}

// Serves decoders that deliver the complete image at once; prepare runs first to decide whether it
// is kept or averaged.
void ImageSink::take(Image decoded) {
    const bool whole = prepare(decoded.width, decoded.height, decoded.layout);
    filled_ = decoded.height;
    if (whole) {
        whole_ = std::move(decoded);
        return;
    }
    average_->add_rows(decoded.pixels.get(), decoded.height);
}

Image ImageSink::finish() {
    assert(filled_ == height_);
    // The averager was given the orientation and the fitted size, so its result is already final.
    if (average_) return average_->take();
    Image upright = orient_image(std::move(whole_), hint_.orientation);
    if (!hint_.fit_side) return upright;
    const FitSize fitted = fit_size(upright.width, upright.height, hint_.fit_side);
    if (fitted == FitSize{upright.width, upright.height}) return upright;
    return shrink_image(upright, fitted);
}

bool SourceReader::refill() {
    // After a system error, or once the end is reached, every later call returns false.
    if (!os_error_.empty() || at_ >= source_.size()) return false;
    buffer_.resize(READ_BUFFER);
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(READ_BUFFER, source_.size() - at_));
    Result<void> got = source_.read_at(at_, std::span(buffer_.data(), wanted));
    if (!got) {
        // A file cut since it was opened ends early, as a cut file does; anything else is the system's.
        if (got.error() != SHORT_READ_TEXT) os_error_ = got.error();
        at_ = source_.size();
        return false;
    }
    at_ += wanted;
    filled_ = wanted;
    used_ = 0;
    return true;
}

std::size_t SourceReader::read(std::uint8_t* out, std::size_t wanted) {
    std::size_t done = 0;
    while (done < wanted) {
        // Returns fewer than `wanted` only at the end of the source or after an error.
        if (used_ == filled_ && !refill()) break;
        const std::size_t step = std::min(wanted - done, filled_ - used_);
        std::memcpy(out + done, buffer_.data() + used_, step);
        used_ += step;
        done += step;
    }
    return done;
}

std::span<const std::uint8_t> SourceReader::take_chunk() {
    // The chunk points into buffer_, so it stays valid only until the next refill.
    if (used_ == filled_ && !refill()) return {};
    std::span<const std::uint8_t> chunk(buffer_.data() + used_, filled_ - used_);
    used_ = filled_;
    return chunk;
}

void SourceReader::skip(std::uint64_t count) {
    // Consumes what is buffered first and moves past the rest without reading it, stopping at the
    // source's size. For example, with 10 bytes buffered, skip(100) uses those 10 and advances at_
    // by 90.
    const std::uint64_t in_buffer = std::min<std::uint64_t>(count, filled_ - used_);
    used_ += static_cast<std::size_t>(in_buffer);
    at_ = std::min(source_.size(), at_ + (count - in_buffer));
}

}  // namespace image_detail
