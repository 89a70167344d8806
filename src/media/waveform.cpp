// Waveform peaks from a mono 16-bit decode by ffmpeg, and cover art written as the thumbnail JPEG.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "categories/categories.h"
#include "media/media.h"
#include "thumb/thumb.h"
#include "tools/text.h"
#include "tools/tools.h"

namespace fs = std::filesystem;

namespace {

constexpr float PEAK_POWER = 0.7f;
constexpr float DIGIT_SCALE = 35.0f;
constexpr std::string_view BASE36 = "0123456789abcdefghijklmnopqrstuvwxyz";

// The absolute value of little-endian sample i, as a 32-bit integer (-32768 gives 32768).
std::int32_t absolute_sample(std::string_view pcm, std::size_t i) {
    const auto low = static_cast<std::uint8_t>(pcm[2 * i]);
    const auto high = static_cast<std::uint8_t>(pcm[2 * i + 1]);
    const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
    return std::abs(static_cast<std::int32_t>(value));
}

// Each bar's value is the largest absolute sample of its share [start, end) of the n samples.
std::vector<float> bar_values(std::string_view pcm, std::size_t n) {
    const std::size_t bars = std::min(n, PEAK_BINS);
    const double step = static_cast<double>(n) / static_cast<double>(bars);
    std::vector<float> values(bars);
    for (std::size_t k = 0; k < bars; ++k) {
        const auto start = static_cast<std::size_t>(std::floor(static_cast<double>(k) * step));
        auto end = static_cast<std::size_t>(std::floor(static_cast<double>(k + 1) * step));
        end = std::min(std::max(end, start + 1), n);
        std::int32_t peak = 0;
        for (std::size_t i = start; i < end; ++i) peak = std::max(peak, absolute_sample(pcm, i));
        values[k] = static_cast<float>(peak);
    }
    return values;
}

// ffmpeg's first picture stream of `src` as a JPEG at `to`; the error carries no text, as nothing is logged.
Result<void> write_cover(const fs::path& src, const fs::path& to) {
    const std::optional<fs::path>& ffmpeg = ffmpeg_path();
    if (!ffmpeg) return fail("");
    ChildOptions options;
    options.program = *ffmpeg;
    options.args = {"-v", "error", "-y", "-i", path_argument(src), "-an", "-map", "0:v:0", "-frames:v", "1",
                    "-q:v", "4", "-vf", fmt::format("scale='min({},iw)':-2", THUMB_MAX_SIDE), path_argument(to)};
    Result<ChildResult> ran = run_child(options);
    std::error_code ec;
    if (!ran || !ran->succeeded() || !fs::exists(to, ec)) return fail("");
    return {};
}

}  // namespace

std::uint32_t waveform_rate(double dur) {
    if (dur < 60) return 8000;
    if (dur < 1800) return 1000;
    return 100;  // also NaN, for which both comparisons fail
}

std::string peaks_from_samples(std::string_view pcm) {
    const std::size_t n = pcm.size() / 2;
    if (n == 0) return {};
    const std::vector<float> values = bar_values(pcm, n);
    const float loudest = *std::max_element(values.begin(), values.end());
    std::string peaks;
    peaks.reserve(values.size());
    for (float value : values) {
        if (!(loudest > 0)) {
            peaks += '0';
            continue;
        }
        const float digit = std::round(DIGIT_SCALE * std::pow(value / loudest, PEAK_POWER));
        peaks += BASE36[static_cast<std::size_t>(std::min(digit, DIGIT_SCALE))];
    }
    return peaks;
}

Result<std::string> waveform_peaks(const fs::path& src, double dur) {
    const std::optional<fs::path>& ffmpeg = ffmpeg_path();
    if (!ffmpeg) return fail(NO_FFMPEG_TEXT);
    ChildOptions options = capturing(*ffmpeg);
    options.args = {"-v", "error", "-i", path_argument(src), "-map", "0:a:0", "-ac", "1",
                    "-ar", std::to_string(waveform_rate(dur)), "-f", "s16le", "-"};
    const ChildResult ran = TRY(run_child(options));
    if (!ran.succeeded()) return fail(std::string(trim_white(utf8_lossy(ran.error_output))));
    return peaks_from_samples(ran.output);
}

std::optional<int> extract_cover(const fs::path& src, std::string_view hash, const fs::path& thumbs_dir) {
    // The cover shares the thumbnail's name, which a later scan takes over as it stands: ffmpeg writes a
    // temporary file that is renamed into place only when it succeeded.
    const fs::path target = thumb_path(thumbs_dir, hash, "jpg");
    const FileMaker cover = [&](const fs::path& to) { return write_cover(src, to); };
    if (!make_through_temporary(target, temporary_name(target, "jpg"), cover)) return std::nullopt;
    return THUMB_JPG;
}
