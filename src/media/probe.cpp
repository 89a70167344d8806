// Reading ffprobe's JSON into a MediaInfo: stream choice, numbers that may come as texts, tags, and the
// record's compact JSON form.
#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "lib/log.h"
#include "media/media.h"
#include "thumb/thumb.h"
#include "tools/text.h"
#include "tools/tools.h"

using nlohmann::json;

namespace {

// Never destroyed, like every process-wide value the pool's workers read: they may run while the process ends.
const json& null_json() {
    // Allocated and never deleted, so the reference that member returns stays valid through static
    // destruction.
    static const json* value = new json;
    return *value;
}

// The member `key` of an object; null for a missing key or when `value` is not an object.
const json& member(const json& value, const char* key) {
    // Returning null for non-objects lets chains such as member(member(probe, "format"),
    // "duration") run without throwing on missing parts.
    if (!value.is_object()) return null_json();
    auto found = value.find(key);
    return found == value.end() ? null_json() : *found;
}

bool is_string_equal(const json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

// A JSON integer that fits a signed 64-bit integer, else 0.
std::int64_t json_integer(const json& value) {
    // An unsigned value above INT64_MAX gives 0, so 2^63 gives 0. A float fails both checks, so
    // 2.0 also gives 0.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(v)
                                                                                         : 0;
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return 0;
}

// Only ASCII letters are folded; every other byte must match exactly.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The decimal text as a double (locale-independent); none when the text is not one number as a whole.
std::optional<double> parse_decimal(std::string_view text) {
    bool negative = false;
    // One leading sign is removed here because from_chars takes no '+'. A second sign is refused
    // below, so "+-1" gives none.
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // from_chars would also take a sign here, hexadecimal never, and "nan(...)", which is not ours.
    if (text.empty() || text[0] == '+' || text[0] == '-' || text.find('(') != std::string_view::npos) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing text fails, so "12.5s" gives none. from_chars does read "inf" and "nan", so the
    // text "nan" gives NaN.
    if (end != text.data() + text.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {  // overflow to infinity, underflow to zero
        // Created once and never freed. The C locale makes '.' the decimal point whatever the
        // process locale, so "1e999" becomes infinity and not an error.
        static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
        value = strtod_l(std::string(text).c_str(), nullptr, c_locale);
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// Pointers into the streams array, valid only while that JSON lives.
struct ChosenStreams {
    const json* audio = nullptr;
    const json* video = nullptr;
    bool has_picture = false;
};

ChosenStreams choose_streams(const json& streams) {
    ChosenStreams chosen;
    for (const json& stream : streams) {
        const json& type = member(stream, "codec_type");
        // The first audio stream wins.
        if (is_string_equal(type, "audio") && !chosen.audio) chosen.audio = &stream;
        if (!is_string_equal(type, "video")) continue;
        // Any video stream counts as a picture, including an attached cover.
        chosen.has_picture = true;
        const json& attached = member(member(stream, "disposition"), "attached_pic");
        // Only the integer 1 marks an attached picture; any other form counts as a real video
        // stream.
        const bool is_attached = attached.is_number_integer() && json_integer(attached) == 1;
        if (!is_attached && !chosen.video) chosen.video = &stream;
    }
    return chosen;
}

// The container's duration, else the longest stream duration (NaN ones ignored), else 0. A NaN from
// the container is kept and later written as null.
double duration_of(const json& probe, const json& streams) {
    double dur = json_number(member(member(probe, "format"), "duration"));
    // A positive or NaN container duration is returned as is. Zero, negative, missing or
    // unparseable values fall through, so a format "0" with streams 12.5 and "30.1" gives 30.1.
    if (std::isnan(dur) || dur > 0) return dur;
    dur = 0;
    for (const json& stream : streams) {
        const double d = json_number(member(stream, "duration"));
        if (!std::isnan(d)) dur = std::max(dur, d);
    }
    return dur;
}

std::string codec_of(const json* stream) {
    if (!stream) return {};
    const json& name = member(*stream, "codec_name");
    // A missing or non-string codec_name gives an empty codec.
    return name.is_string() ? name.get<std::string>() : std::string();
}

}  // namespace

double json_number(const json& value) {
    // Integers are converted too. Strings are parsed, so "44100" gives 44100.0 and "N/A" gives 0;
    // any other type gives 0.
    if (value.is_number()) return value.get<double>();
    if (!value.is_string()) return 0;
    return parse_decimal(value.get_ref<const std::string&>()).value_or(0);
}

std::int64_t saturating_i64(double value) {
    // 2^63 is exact as a double and is the first value that does not fit. Infinity saturates, and
    // the cast truncates toward zero (2.9 gives 2).
    constexpr double LIMIT = 9223372036854775808.0;  // 2^63
    if (std::isnan(value)) return 0;
    if (value >= LIMIT) return std::numeric_limits<std::int64_t>::max();
    if (value <= -LIMIT) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

std::optional<std::string> tag_in(const json& tags, std::string_view key) {
    if (!tags.is_object()) return std::nullopt;
    // nlohmann::json keeps object keys sorted bytewise, so "TITLE" is met before "title". The
    // first key that matches decides, and a non-string value ends the search in this object.
    for (const auto& [name, value] : tags.items()) {
        if (!ascii_equal_ignoring_case(name, key)) continue;
        if (!value.is_string()) return std::nullopt;
        return std::string(trim_white(value.get_ref<const std::string&>()));
    }
    return std::nullopt;
}

std::string find_tag(const json& probe, const json& streams, std::string_view key) {
    // The format tags come first, then each stream in order. A tag found empty after trimming
    // still wins and stops the search.
    if (auto found = tag_in(member(member(probe, "format"), "tags"), key)) return *found;
    for (const json& stream : streams)
        if (auto found = tag_in(member(stream, "tags"), key)) return *found;
    return {};
}

ProbeFacts read_probe(const json& probe, bool is_audio) {
    static const json* no_streams = new json(json::array());
    const json& listed = member(probe, "streams");
    // Missing or non-array streams act as an empty list, leaving no chosen streams.
    const json& streams = listed.is_array() ? listed : *no_streams;
    const ChosenStreams chosen = choose_streams(streams);
    ProbeFacts facts;
    // Only audio jobs ever get cover extraction.
    facts.has_picture = is_audio && chosen.has_picture;
    MediaInfo& info = facts.info;
    info.dur = duration_of(probe, streams);
    info.br = saturating_i64(json_number(member(member(probe, "format"), "bit_rate")));
    if (chosen.audio) {
        info.sr = saturating_i64(json_number(member(*chosen.audio, "sample_rate")));
        // Channels are taken only as a JSON integer, so a text gives 0, unlike sample_rate, which
        // accepts text.
        info.ch = json_integer(member(*chosen.audio, "channels"));
    }
    // The codec of the audio stream for audio jobs and of the video stream for video jobs; empty
    // when that stream is missing.
    info.codec = codec_of(is_audio ? chosen.audio : chosen.video);
    if (!is_audio && chosen.video) {
        info.w = json_integer(member(*chosen.video, "width"));
        info.h = json_integer(member(*chosen.video, "height"));
    }
    info.title = find_tag(probe, streams, "title");
    info.artist = find_tag(probe, streams, "artist");
    info.album = find_tag(probe, streams, "album");
    return facts;
}

std::string media_info_json(const MediaInfo& info) {
    // ordered_json keeps insertion order, so the keys are written in this fixed sequence.
    nlohmann::ordered_json record;
    record["dur"] = info.dur;  // the writer puts null for a value that is not finite
    record["w"] = info.w;
    record["h"] = info.h;
    record["codec"] = info.codec;
    record["title"] = info.title;
    record["artist"] = info.artist;
    record["album"] = info.album;
    record["sr"] = info.sr;
    record["ch"] = info.ch;
    record["br"] = info.br;
    record["peaks"] = info.peaks;
    // Compact output with non-ASCII kept as UTF-8. Invalid UTF-8 in tags is replaced by U+FFFD
    // instead of making dump throw.
    return record.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<MediaUpdate> probe_media(const MediaJob& job, const std::filesystem::path& thumbs_dir) {
    // An ffprobe failure returns its error, which run_job logs and stores as "{}".
    const json probe = TRY(ffprobe_json(job.src));
    ProbeFacts facts = read_probe(probe, job.is_audio);
    std::optional<int> cover;
    if (job.is_audio) {
        // A waveform failure is only logged, and the record is still stored without peaks.
        Result<std::string> peaks = waveform_peaks(job.src, facts.info.dur);
        if (peaks) facts.info.peaks = std::move(*peaks);
        else log_error(fmt::format(WAVEFORM_FAILED_LOG, job.rel_path, peaks.error()));
        // The cover is nullopt when extraction fails, so no thumbnail state is saved for it.
        if (facts.has_picture) cover = extract_cover(job.src, job.hash, thumbs_dir);
    }
    return MediaUpdate{job.rel_path, media_info_json(facts.info), cover};
}
