// Which decodes take their turn under the memory budget that large decodes share: while the whole
// budget is held elsewhere, a decode that would hold a large buffer whole waits for it and ends once
// it is given back, and one whose rows are averaged as they arrive, or whose coefficients are held
// compact within the small size, goes on at once.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "image/decoders.h"
#include "image/fixtures.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

// Large enough that every buffer a whole-picture decode holds is past the budget's small size.
constexpr std::uint32_t WIDTH = 2000, HEIGHT = 1500, FIT_SIDE = 512;

bool write_bytes(const fs::path& path, const std::string& bytes) {
    write_file(path, bytes);
    return true;
}

struct Case {
    const char* name;
    std::function<bool(const fs::path&)> make;
    bool waits;
};

const Case CASES[] = {
    // A progressive smooth picture's coefficients are mostly zeros and held compact within the small
    // size; noise leaves few zeros, so its compact coefficients grow past it and take their turn.
    {"progressive.jpg", [](const fs::path& p) { return write_bytes(p, libjpeg_file(WIDTH, HEIGHT, JCS_RGB, JpegScans::Progressive)); }, false},
    {"progressive-noise.jpg",
     [](const fs::path& p) {
         const fs::path source = p.string() + ".source.png";
         return run({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                     "nullsrc=size=" + std::to_string(WIDTH) + "x" + std::to_string(HEIGHT) +
                         ",format=rgb24,geq=r='random(1)*255':g='random(2)*255':b='random(3)*255'",
                     "-frames:v", "1", source.string()}) &&
                run({"vips", "copy", source.string(), p.string() + "[interlace,Q=100,subsample-mode=off]"});
     },
     true},
    {"baseline.jpg", [](const fs::path& p) { return write_bytes(p, libjpeg_file(WIDTH, HEIGHT, JCS_RGB, JpegScans::Interleaved)); }, false},
    {"rows.png", [](const fs::path& p) { return ffmpeg_picture(p, WIDTH, HEIGHT, {"-pix_fmt", "rgb24"}); }, false},
    {"interlaced.png",
     [](const fs::path& p) {
         const fs::path source = p.string() + ".source.png";
         return ffmpeg_picture(source, WIDTH, HEIGHT, {"-pix_fmt", "rgb24"}) &&
                run({"vips", "copy", source.string(), p.string() + "[interlace]"});
     },
     true},
    {"still.webp", [](const fs::path& p) { return ffmpeg_picture(p, WIDTH, HEIGHT, {"-c:v", "libwebp"}); }, false},
    {"picture.gif", [](const fs::path& p) { return ffmpeg_picture(p, WIDTH, HEIGHT); }, true},
    {"picture.bmp", [](const fs::path& p) { return ffmpeg_picture(p, WIDTH, HEIGHT); }, true},
    {"picture.tga", [](const fs::path& p) { return ffmpeg_picture(p, WIDTH, HEIGHT); }, true},
};

// Polls `ready` for up to twenty seconds.
bool within_seconds(const std::function<bool()>& ready) {
    for (int i = 0; i < 2000; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

TEST(DecodeMemory, WholePictureDecodesWaitForTheBudgetAndRowByRowDecodesGoOn) {
    TempDir dir;
    MemoryBudget& budget = image_detail::decode_budget();
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / c.name;
        ASSERT_TRUE(c.make(path));
        std::optional<MemoryTurn> elsewhere(std::in_place, budget);
        elsewhere->hold(image_detail::DECODE_BUDGET_BYTES);
        std::future<Result<Image>> decoding =
            std::async(std::launch::async, [&] { return open_image(path, {FIT_SIDE}); });
        const auto done = [&] { return decoding.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
        if (c.waits) {
            EXPECT_TRUE(within_seconds([&] { return budget.waiting() == 1; }));
            EXPECT_FALSE(done());
        } else {
            EXPECT_TRUE(within_seconds(done)) << "the decode waited for memory it does not hold";
        }
        elsewhere.reset();
        Result<Image> image = decoding.get();
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(image->width, FIT_SIDE);
        EXPECT_EQ(budget.held(), 0u);
    }
}
