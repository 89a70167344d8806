// Reading ffprobe's JSON (hand-written here, as ffprobe writes it and as it might go wrong), the stored
// MediaInfo text, and the waveform digits, from samples in memory and from real clips made by ffmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "media/media.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

using nlohmann::json;

namespace {

// Both signs are used, as expected results from json_number and as inputs to saturating_i64 and
// media_info_json.
constexpr double INF = std::numeric_limits<double>::infinity();

// Little-endian signed 16-bit PCM, low byte first. The cast to uint16_t keeps the two's-complement
// bits, so -32768 becomes 0x8000 and the bytes 0x00, 0x80.
std::string pcm_of(std::initializer_list<std::int16_t> samples) {
    std::string pcm;
    for (std::int16_t s : samples) {
        pcm += static_cast<char>(static_cast<std::uint16_t>(s) & 0xFF);
        pcm += static_cast<char>(static_cast<std::uint16_t>(s) >> 8);
    }
    return pcm;
}

std::string repeated_pcm(std::size_t count, std::int16_t value) {
    std::string pcm;
    for (std::size_t i = 0; i < count; ++i) pcm += pcm_of({value});
    return pcm;
}

}  // namespace

// Numbers are taken as they are. A string counts only when the whole text is a number: no spaces
// around it, no hex, no trailing "e". "inf", "Infinity" and "nan" forms are read, and "1e400"
// overflows to infinity. Null, booleans, arrays and objects give 0.
TEST(JsonNumber, NumbersTextsAndEverythingElse) {
    struct Case {
        json value;
        double expected;  // NaN: expect NaN
    };
    const Case cases[] = {
        {5, 5},           {-2, -2},         {2.5, 2.5},        {"44100", 44100}, {" 44100", 0},
        {"44100 ", 0},    {"", 0},          {"225.000000", 225}, {"1e3", 1000},  {"+5", 5},
        {".5", 0.5},      {"5.", 5},        {"1e", 0},         {"0x10", 0},      {"abc", 0},
        {"inf", INF},     {"Infinity", INF}, {"-INF", -INF},   {"1e400", INF},   {"nan", NAN},
        {"NaN", NAN},     {"nan(1)", 0},    {"--1", 0},        {nullptr, 0},     {true, 0},
        {json::array({1}), 0}, {json::object({{"a", 1}}), 0},
    };
    for (const Case& c : cases) {
        const double got = json_number(c.value);
        // NaN never equals itself, so a NaN expectation is checked with isnan instead of
        // EXPECT_EQ.
        if (std::isnan(c.expected)) EXPECT_TRUE(std::isnan(got)) << c.value.dump();
        else EXPECT_EQ(got, c.expected) << c.value.dump();
    }
}

// Truncates toward zero, maps NaN to 0, and clamps anything past the int64 range (1e30, infinity)
// to its ends.
TEST(JsonNumber, SaturatingConversion) {
    constexpr auto MAX = std::numeric_limits<std::int64_t>::max(), MIN = std::numeric_limits<std::int64_t>::min();
    const std::pair<double, std::int64_t> cases[] = {{NAN, 0},     {2.9, 2},    {-2.9, -2},  {1e30, MAX},
                                                     {-1e30, MIN}, {INF, MAX},  {-INF, MIN}, {128000, 128000}};
    for (const auto& [value, expected] : cases) EXPECT_EQ(saturating_i64(value), expected) << value;
}

// Keys are matched ignoring ASCII case, in the object's key order. That order is byte order, so
// "TITLE" is met before "title". The first key that matches decides even when its value is not a
// string, giving nullopt. Values are trimmed of ASCII and ideographic spaces.
TEST(Tags, TagInWalksKeysInByteOrderIgnoringAsciiCase) {
    struct Case {
        json tags;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {{{"title", "small"}, {"TITLE", "Capitals"}}, "Capitals"},  // "T" sorts before "t"
        {{{"Title", "  padded\t"}}, "padded"},
        {{{"title", "\xE3\x80\x80全角\xE3\x80\x80"}}, "全角"},           // ideographic spaces trimmed too
        {{{"title", "   "}}, ""},                                     // found, and empty
        {{{"title", 5}}, std::nullopt},
        {{{"TITLE", 5}, {"title", "later"}}, std::nullopt},          // the first match decides
        {{{"artist", "x"}}, std::nullopt},
        {"title", std::nullopt},                                      // not an object
        {json::array({"title"}), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(tag_in(c.tags, "title"), c.expected) << c.tags.dump();
}

// The format's tags come first, and a blank value found there still wins. Otherwise the first
// stream, in order, that has the tag gives it, so stream 2 wins over stream 3. With nothing found
// the result is "".
TEST(Tags, FindTagFallsBackToStreamsInOrder) {
    const json streams = json::parse(R"([{"tags":{"album":"first"}},{"tags":{"title":"from stream 2"}},
                                         {"tags":{"title":"from stream 3"}}])");
    struct Case {
        const char* probe;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"format":{"tags":{"title":"from format"}}})", "from format"},
        {R"({"format":{"tags":{"title":"  "}}})", ""},      // blank still counts as found
        {R"({"format":{"tags":{"artist":"x"}}})", "from stream 2"},
        {R"({"format":{"tags":"not an object"}})", "from stream 2"},
        {R"({"format":{"tags":{"title":7}}})", "from stream 2"},
        {R"({})", "from stream 2"},
    };
    for (const Case& c : cases) EXPECT_EQ(find_tag(json::parse(c.probe), streams, "title"), c.expected) << c.probe;
    EXPECT_EQ(find_tag(json::object(), json::array(), "title"), "");
}

// A cover (attached_pic exactly integer 1, or any video stream in an audio file) sets has_picture
// and is never the video. Audio files keep w and h at 0. A format duration of "n/a" reads as 0 and
// the longest stream's 3 is taken, but a container "nan" is kept. Out-of-range numbers follow the
// conversions tested above: a width past int64 gives 0, and a bit rate of 1e30 saturates.
TEST(ReadProbe, StreamsDurationsAndTypes) {
    struct Case {
        const char* what;
        const char* probe;
        bool is_audio;
        const char* expected;  // media_info_json of the facts
        bool has_picture = false;
    };
    const Case cases[] = {
        {"an audio file with a cover picture",
         R"({"streams":[{"codec_type":"video","codec_name":"mjpeg","width":500,"height":500,
                         "disposition":{"attached_pic":1}},
                        {"codec_type":"audio","codec_name":"mp3","sample_rate":"44100","channels":2}],
             "format":{"duration":"225.000000","bit_rate":"320000","tags":{"title":"Song","ARTIST":"艺人"}}})",
         true, R"({"dur":225.0,"w":0,"h":0,"codec":"mp3","title":"Song","artist":"艺人","album":"","sr":44100,"ch":2,"br":320000,"peaks":""})",
         true},
        {"a video whose attached picture comes before its real video stream",
         R"({"streams":[{"codec_type":"video","codec_name":"png","width":64,"height":64,"disposition":{"attached_pic":1}},
                        {"codec_type":"video","codec_name":"h264","width":320,"height":240,"disposition":{"attached_pic":0}},
                        {"codec_type":"audio","codec_name":"aac","sample_rate":"48000","channels":1}],
             "format":{"duration":"2.5"}})",
         false, R"({"dur":2.5,"w":320,"h":240,"codec":"h264","title":"","artist":"","album":"","sr":48000,"ch":1,"br":0,"peaks":""})"},
        {"attached_pic not an integer counts as a real video",
         R"({"streams":[{"codec_type":"video","codec_name":"a","width":8,"height":6,"disposition":{"attached_pic":1.0}}]})",
         false, R"({"dur":0.0,"w":8,"h":6,"codec":"a","title":"","artist":"","album":"","sr":0,"ch":0,"br":0,"peaks":""})"},
        {"duration from the longest stream, NaN ignored; channels as a float or text give 0",
         R"({"streams":[{"codec_type":"audio","duration":"1.5","channels":2.0},{"codec_type":"audio","duration":"nan","channels":"2"},
                        {"codec_type":"data","duration":3}],"format":{"duration":"n/a"}})",
         true, R"({"dur":3.0,"w":0,"h":0,"codec":"","title":"","artist":"","album":"","sr":0,"ch":0,"br":0,"peaks":""})"},
        {"a container duration of nan is kept and written as null",
         R"({"streams":[{"codec_type":"audio","duration":"4"}],"format":{"duration":"nan"}})",
         true, R"({"dur":null,"w":0,"h":0,"codec":"","title":"","artist":"","album":"","sr":0,"ch":0,"br":0,"peaks":""})"},
        {"streams missing", R"({"format":{"duration":"1"}})", true,
         R"({"dur":1.0,"w":0,"h":0,"codec":"","title":"","artist":"","album":"","sr":0,"ch":0,"br":0,"peaks":""})"},
        {"streams of the wrong type, tags not an object",
         R"({"streams":{"codec_type":"audio"},"format":{"tags":["title"],"bit_rate":1e30}})", true,
         R"({"dur":0.0,"w":0,"h":0,"codec":"","title":"","artist":"","album":"","sr":0,"ch":0,"br":9223372036854775807,"peaks":""})"},
        {"an audio file without an audio stream; codec_name not a string",
         R"({"streams":[{"codec_type":"video","codec_name":7,"width":10,"height":10}]})", true,
         R"({"dur":0.0,"w":0,"h":0,"codec":"","title":"","artist":"","album":"","sr":0,"ch":0,"br":0,"peaks":""})",
         true},
        {"not an object at all", "[1,2]", false,
         R"({"dur":0.0,"w":0,"h":0,"codec":"","title":"","artist":"","album":"","sr":0,"ch":0,"br":0,"peaks":""})"},
        {"width beyond 64 bits and negative",
         R"({"streams":[{"codec_type":"video","width":18446744073709551615,"height":-4}]})", false,
         R"({"dur":0.0,"w":0,"h":-4,"codec":"","title":"","artist":"","album":"","sr":0,"ch":0,"br":0,"peaks":""})"},
    };
    for (const Case& c : cases) {
        // Each case is read and then written back through media_info_json, so the comparison
        // covers both steps.
        const ProbeFacts facts = read_probe(json::parse(c.probe), c.is_audio);
        EXPECT_EQ(media_info_json(facts.info), c.expected) << c.what;
        EXPECT_EQ(facts.has_picture, c.has_picture) << c.what;
    }
}

// Doubles are written in their shortest round-trip form, so 0.1 + 0.2 shows its last digit. Texts
// are JSON-escaped, and a non-finite duration becomes null.
TEST(MediaInfoJson, EscapesAndShortestDoubles) {
    MediaInfo info;
    info.dur = 0.1 + 0.2;
    info.title = "say \"hi\"\n\\";
    info.peaks = "09az";
    EXPECT_EQ(media_info_json(info),
              R"({"dur":0.30000000000000004,"w":0,"h":0,"codec":"","title":"say \"hi\"\n\\","artist":"","album":"","sr":0,"ch":0,"br":0,"peaks":"09az"})");
    info.dur = INF;
    EXPECT_EQ(json::parse(media_info_json(info))["dur"], nullptr);
}

// Below 60 s the rate is 8000 Hz, below 1800 s it is 1000 Hz, and otherwise 100 Hz. NaN fails
// every comparison and lands on 100, while a negative duration counts as short.
TEST(Waveform, RateByDuration) {
    const std::pair<double, std::uint32_t> cases[] = {{0, 8000},     {59.9, 8000},   {60, 1000},
                                                      {1799.9, 1000}, {1800, 100},   {86400, 100},
                                                      {NAN, 100},     {-1, 8000}};
    for (const auto& [dur, rate] : cases) EXPECT_EQ(waveform_rate(dur), rate) << dur;
}

// At most 96 bars, each a digit from '0' to 'z' (36 levels, 0 to 35), scaled to the loudest bar: a
// lone 1000 or 300 reaches 'z'. Silence gives all '0'. For "zm0": 35 * 0.5^0.7 is about 21.5,
// which rounds to 22, the letter 'm'.
TEST(Waveform, DigitsFromSamples) {
    struct Case {
        const char* what;
        std::string pcm;
        std::string expected;
    };
    const Case cases[] = {
        {"no samples", "", ""},
        {"a last odd byte is ignored", std::string(1, '\x7f'), ""},
        {"silence", repeated_pcm(1000, 0), std::string(96, '0')},
        {"-32768 is the loudest; half of it is round(35 * 0.5^0.7)", pcm_of({-32768, 16384, 0}), "zm0"},
        {"one bar per sample below 96", repeated_pcm(50, 1000), std::string(50, 'z')},
        {"96 bars of equal shares", repeated_pcm(960, -5), std::string(96, 'z')},
    };
    for (const Case& c : cases) EXPECT_EQ(peaks_from_samples(c.pcm), c.expected) << c.what;

    // 97 samples: bar k covers [floor(k*97/96), floor((k+1)*97/96)); the loud last sample is in bar 95.
    std::string pcm = repeated_pcm(96, 0) + pcm_of({300});
    // Samples 95 and 96 form the last bar, so only it holds the loud sample.
    EXPECT_EQ(peaks_from_samples(pcm), std::string(95, '0') + "z");
}

TEST(Waveform, RealClips) {
    TempDir tmp;
    make_media({"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "1", (tmp / "silent.wav").string()});
    // atrim keeps 50 samples at 8000 Hz, that is 50 / 8000 = 0.00625 s, the duration passed below;
    // fewer than 96 samples gives one bar each.
    make_media({"-f", "lavfi", "-i", "aevalsrc=0.5:s=8000:d=1", "-af", "atrim=end_sample=50", (tmp / "fifty.wav").string()});
    // Quiet for the first half and loud for the second, so the first bar must come out below the
    // last, which is the loudest.
    make_media({"-f", "lavfi", "-i", "aevalsrc='if(lt(t,0.5),0.1,0.8)':s=8000:d=1", (tmp / "step.wav").string()});
    make_media({"-f", "lavfi", "-i", "testsrc=size=64x48", "-t", "1", (tmp / "video-only.mp4").string()});

    // The duration argument chooses the sampling rate, here 8000 Hz for one second.
    EXPECT_EQ(waveform_peaks(tmp / "silent.wav", 1).value(), std::string(96, '0'));
    EXPECT_EQ(waveform_peaks(tmp / "fifty.wav", 0.00625).value(), std::string(50, 'z'));
    const std::string step = waveform_peaks(tmp / "step.wav", 1).value();
    ASSERT_EQ(step.size(), 96u);
    EXPECT_EQ(step.back(), 'z');
    EXPECT_LT(step.front(), 'z');
    // A file without sound fails with an error text that is not empty and does not end in a line
    // break.
    Result<std::string> none = waveform_peaks(tmp / "video-only.mp4", 1);
    ASSERT_FALSE(none.has_value());
    EXPECT_FALSE(none.error().empty());
    EXPECT_NE(none.error().back(), '\n');
}
