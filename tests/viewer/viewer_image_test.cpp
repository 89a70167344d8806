// view_image on real files in a real library: decodable images, RAW-like files built byte by byte,
// ffmpeg's formats, the cache and its keys, and failures that must leave nothing behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

#include "image/image.h"
#include "rawprev/rawprev.h"
#include "support/heic_fixtures.h"
#include "support/media_fixtures.h"
#include "support/preview_fixture.h"
#include "viewer/viewer.h"

namespace {

namespace fs = std::filesystem;
using ViewImage = PreviewLibrary;

void put_u16(std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}
void put_u32(std::string& out, std::uint32_t v) {
    put_u16(out, v & 0xFFFF);
    put_u16(out, v >> 16);
}

// A little-endian TIFF whose only IFD points at `jpeg` through JPEGInterchangeFormat(Length), the
// way a DNG or NEF carries its preview; with an empty `jpeg` the IFD holds no entry at all.
std::string raw_like(const std::string& jpeg) {
    std::string out = "II";
    put_u16(out, 42);
    put_u32(out, 8);
    if (jpeg.empty()) {
        put_u16(out, 0);
        put_u32(out, 0);
        return out + std::string(4096, '\x11');
    }
    put_u16(out, 2);
    const std::uint32_t data_at = 8 + 2 + 2 * 12 + 4;
    for (auto [tag, value] : {std::pair<unsigned, std::uint32_t>{513, data_at}, {514, std::uint32_t(jpeg.size())}}) {
        put_u16(out, tag);
        put_u16(out, 4);  // LONG
        put_u32(out, 1);
        put_u32(out, value);
    }
    put_u32(out, 0);
    return out + jpeg;
}

std::pair<std::uint32_t, std::uint32_t> jpeg_size(const fs::path& path) {
    EXPECT_EQ(read_file(path).substr(0, 2), "\xFF\xD8") << path;
    auto image = open_image(path);
    if (!image) return {0, 0};
    return {image->width, image->height};
}

TEST_F(ViewImage, RendersEachKindCappedAt2560) {
    make_media({"-f", "lavfi", "-i", "testsrc=size=3000x1500", "-frames:v", "1", (library_dir() / "scan.tif").string()});
    make_media({"-f", "lavfi", "-i", "testsrc=size=640x480", "-frames:v", "1", (root_ / "embedded.jpg").string()});
    make_media({"-f", "lavfi", "-i", "testsrc=size=2880x200", "-frames:v", "1", "-f", "image2", "-c:v", "png",
                (library_dir() / "noext").string()});
    write_file(library_dir() / "shots/IMG_0001.DNG", raw_like(read_file(root_ / "embedded.jpg")));
    ASSERT_TRUE(heic::write_heic(library_dir() / "phone/IMG_2001.HEIC", heic::quadrants(2600, 120)));
    ASSERT_TRUE(heic::write_heic(library_dir() / "phone/turned.heif", heic::quadrants(2600, 120), {.orientation = 6}));
    ASSERT_TRUE(heic::write_heic(library_dir() / "phone/narrow.heic", heic::quadrants(197, 301)));
    make_media({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "0.2", "-pix_fmt", "yuv420p", "-f", "mp4",
                (library_dir() / "phone/clip.heic").string()});
    const struct {
        const char* rel_path;
        std::pair<std::uint32_t, std::uint32_t> size;
    } cases[] = {
        {"scan.tif", {2560, 1280}},           // the decoders, fitted
        {"shots/IMG_0001.DNG", {640, 480}},   // the RAW rule, also in capitals
        {"noext", {2560, 178}},               // ffmpeg for what the decoders do not take
        {"phone/IMG_2001.HEIC", {2560, 118}}, // a HEIF photo, also in capitals
        {"phone/turned.heif", {120, 2600}},   // stored sideways, turned by the file's box; ffmpeg's width
        {"phone/narrow.heic", {197, 302}},    // an odd height gets a row more, as in ffmpeg's frame
        {"phone/clip.heic", {320, 240}},      // not HEIF inside: ffmpeg's first frame
    };
    for (const auto& c : cases) {
        const Answer answer = run(run_view_image, "view_image", c.rel_path);
        ASSERT_TRUE(answer.json) << c.rel_path << ": " << answer.error.value_or("");
        const fs::path expected = previews() / (preview_key(library_dir() / c.rel_path, c.rel_path) + ".jpg");
        EXPECT_EQ(answer.path(), expected.string());
        EXPECT_EQ(jpeg_size(answer.path()), c.size) << c.rel_path;
    }
    EXPECT_EQ(preview_entries().size(), 7u) << "no temporary file may stay";
    Result<Image> turned = open_image(run(run_view_image, "view_image", "phone/turned.heif").path());
    ASSERT_TRUE(turned) << turned.error();
    EXPECT_EQ(heic::corners(*turned), "BRWG");  // turned 90 degrees clockwise
}

TEST_F(ViewImage, FailuresAreLoggedAndLeaveNoFile) {
    write_file(library_dir() / "raw/empty.NEF", raw_like(""));
    write_file(library_dir() / "broken.jpg", "\xFF\xD8\xFF\xE0 not really a jpeg");
    ASSERT_TRUE(heic::write_heic(library_dir() / "cut.heic", heic::quadrants(64, 48)));
    const std::string heic = read_file(library_dir() / "cut.heic");
    write_file(library_dir() / "cut.heic", heic.substr(0, heic.size() / 2));
    const Answer raw = run(run_view_image, "view_image", "raw/empty.NEF");
    EXPECT_EQ(raw.error, NO_EMBEDDED_PREVIEW_TEXT);
    EXPECT_NE(new_log().find("ERROR 预览失败 raw/empty.NEF : 没有找到内嵌预览图\n"), std::string::npos) << new_log();
    const Answer broken = run(run_view_image, "view_image", "broken.jpg");
    ASSERT_TRUE(broken.error);
    EXPECT_NE(new_log().find("预览失败 broken.jpg : " + *broken.error), std::string::npos) << new_log();
    const Answer cut = run(run_view_image, "view_image", "cut.heic");
    ASSERT_TRUE(cut.error);
    EXPECT_TRUE(cut.error->starts_with("Format error decoding HEIF: ")) << *cut.error;
    EXPECT_NE(new_log().find("ERROR 预览失败 cut.heic : " + *cut.error + "\n"), std::string::npos) << new_log();
    EXPECT_EQ(preview_entries(), std::vector<std::string>{});
}

TEST_F(ViewImage, CacheHitStartsNoJobAndTouchingRendersAgain) {
    make_media({"-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1", (library_dir() / "a.png").string()});
    const auto file = library_dir() / "a.png";
    set_mtime(file, 1700000000);
    const std::string first = run(run_view_image, "view_image", "a.png").path();
    ASSERT_FALSE(first.empty());
    // A job would overwrite this; a hit answers the file as it stands.
    write_file(first, "cached rendering");
    EXPECT_EQ(run(run_view_image, "view_image", "a.png").path(), first);
    EXPECT_EQ(read_file(first), "cached rendering");

    set_mtime(file, 1700000100);
    const std::string second = run(run_view_image, "view_image", "a.png").path();
    EXPECT_NE(second, first);
    EXPECT_TRUE(second.ends_with("-1700000100.jpg")) << second;
    EXPECT_EQ(jpeg_size(second), std::make_pair(320u, 240u));
    EXPECT_EQ(read_file(first), "cached rendering") << "an old rendering stays";
}

// Temporary files that an earlier process left (killed while it made the rendering) go when the same
// rendering is made again; one that a writer still holds stays, and so do other renderings' files.
TEST_F(ViewImage, MakingARenderingAgainRemovesTheTemporaryFilesAnEarlierProcessLeft) {
    make_media({"-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1", (library_dir() / "a.png").string()});
    const std::string key = preview_key(library_dir() / "a.png", "a.png");
    fs::create_directories(previews());
    const fs::path left = previews() / (key + ".1700000000000000000.jpg");
    const fs::path at_work = previews() / (key + ".1700000000000000001.jpg");
    const fs::path other = previews() / (preview_key(library_dir() / "b.png", "b.png") + ".1700000000000000002.jpg");
    for (const fs::path& part : {left, at_work, other}) write_file(part, "part of a rendering");
    const int held = ::open(at_work.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    const Answer answer = run(run_view_image, "view_image", "a.png");
    ::close(held);
    ASSERT_TRUE(answer.json) << answer.error.value_or("");
    std::vector<std::string> kept = {at_work.filename(), key + ".jpg", other.filename()};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(preview_entries(), kept);
}

}  // namespace
