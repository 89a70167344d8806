// bench_heic [DIR]: 24 HEIC photos the size a phone takes (4032 x 3024, made once in DIR by heif-enc from
// JPEGs, every fifth carrying EXIF orientation 6) and 8 video clips named .heic. Times, 8 workers each, on
// the same files in the same run, the two orders in which a .heic thumbnail can be found: the content
// check first (a HEIF photo to libheif, anything else to ffmpeg) and ffmpeg first (libheif only once
// ffmpeg has failed); beside them vipsthumbnail, which reads HEIC through libheif too, on the photos. Then
// one photo at a time at the preview's 2560 pixels, ours beside vipsthumbnail.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "image/image.h"
#include "pass_bench_support.h"
#include "support/temp_dir.h"
#include "tools/tools.h"

namespace fs = std::filesystem;

namespace {

constexpr int PHOTOS = 24;
constexpr int CLIPS = 8;
constexpr int WORKERS = 8;
constexpr std::uint32_t THUMB_SIDE = 512;
constexpr std::uint8_t THUMB_QUALITY = 78;
constexpr std::uint32_t PREVIEW_SIDE = 2560;
constexpr std::uint8_t PREVIEW_QUALITY = 85;
constexpr int ROUNDS = 2;

// An APP1 segment holding a big-endian TIFF structure with one Orientation entry.
std::string exif_segment(std::uint16_t orientation) {
    const unsigned char bytes[] = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0x00, 0x2A, 0, 0, 0, 8,
                                   0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, static_cast<unsigned char>(orientation >> 8),
                                   static_cast<unsigned char>(orientation), 0, 0, 0, 0, 0, 0};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

struct Corpus {
    std::vector<fs::path> photos, clips;
};

Corpus make_corpus(const fs::path& dir) {
    Corpus corpus;
    for (int i = 0; i < PHOTOS; ++i) corpus.photos.push_back(dir / "lib" / fmt::format("IMG_{:04}.heic", i));
    for (int i = 0; i < CLIPS; ++i) corpus.clips.push_back(dir / "lib" / fmt::format("clip_{}.heic", i));
    if (fs::exists(dir / "done")) return corpus;
    fs::create_directories(dir / "jpeg");
    fs::create_directories(dir / "lib");
    std::fprintf(stderr, "making %d HEIC photos of 4032 x 3024 and %d clips in %s\n", PHOTOS, CLIPS, dir.c_str());
    // Photo-like content: a busy test pattern with grain, as a camera's JPEG; heif-enc at its default quality.
    bench::shell(fmt::format("ffmpeg -v error -y -f lavfi -i 'testsrc2=size=4032x3024:rate=25,noise=alls=12:allf=t' "
                             "-frames:v {} -q:v 2 {}/photo_%02d.jpg",
                             PHOTOS, bench::quoted(dir / "jpeg")));
    for (int i = 0; i < PHOTOS; i += 5) {
        const fs::path jpeg = dir / "jpeg" / fmt::format("photo_{:02}.jpg", i + 1);
        std::ifstream in(jpeg, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bytes.insert(2, exif_segment(6));
        std::ofstream(jpeg, std::ios::binary | std::ios::trunc) << bytes;
    }
    bench::shell(fmt::format("cd {} && for i in $(seq 0 {}); do echo $i; done | xargs -P {} -I N sh -c "
                             "'heif-enc -o ../lib/IMG_$(printf %04d N).heic photo_$(printf %02d $((N + 1))).jpg >/dev/null'",
                             bench::quoted(dir / "jpeg"), PHOTOS - 1, WORKERS));
    for (int i = 0; i < CLIPS; ++i)
        bench::shell(fmt::format("ffmpeg -v error -y -f lavfi -i testsrc=size=1280x720:rate=30 -t 1 -pix_fmt yuv420p "
                                 "-f mp4 {}",
                                 bench::quoted(corpus.clips[i])));
    std::ofstream(dir / "done");
    return corpus;
}

Result<void> thumb_by_libheif(const fs::path& file, const fs::path& out) {
    Result<Image> image = open_heif(file);
    if (!image) return fail(image.error());
    return save_jpeg_to_width(std::move(*image), out, THUMB_SIDE, THUMB_QUALITY);
}

Result<void> content_check_first(const fs::path& file, const fs::path& out) {
    if (heif_photo("heic", file)) return thumb_by_libheif(file, out);
    return ffmpeg_frame(file, out, THUMB_SIDE, FrameSeek::None);
}

Result<void> ffmpeg_first(const fs::path& file, const fs::path& out) {
    if (ffmpeg_frame(file, out, THUMB_SIDE, FrameSeek::None)) return {};
    return thumb_by_libheif(file, out);
}

using Maker = std::function<Result<void>(const fs::path&, const fs::path&)>;

// Runs `make` over the files on WORKERS threads into `out`; answers the wall time in seconds.
double timed_batch(const std::vector<fs::path>& files, const fs::path& out, const Maker& make) {
    fs::remove_all(out);
    fs::create_directories(out);
    std::atomic<std::size_t> next{0};
    std::atomic<int> failures{0};
    const double seconds = bench::seconds_of([&] {
        std::vector<std::thread> workers;
        for (int w = 0; w < WORKERS; ++w)
            workers.emplace_back([&] {
                for (std::size_t i; (i = next++) < files.size();)
                    if (!make(files[i], out / (files[i].stem().string() + ".jpg"))) ++failures;
            });
        for (std::thread& t : workers) t.join();
    });
    if (failures) std::fprintf(stderr, "%d files failed\n", failures.load());
    return seconds;
}

double vips_batch(const std::vector<fs::path>& files, const fs::path& out, std::uint32_t side, int workers) {
    fs::remove_all(out);
    fs::create_directories(out);
    std::string names;
    for (const fs::path& file : files) names += " " + bench::quoted(file);
    return bench::seconds_of([&] {
        bench::shell(fmt::format("printf '%s\\0'{} | xargs -0 -P {} -n 1 vipsthumbnail --size {} "
                                 "-o '{}/%s_t.jpg[Q=78,subsample-mode=off,strip]'",
                                 names, workers, side, out.string()));
    });
}

double previews_one_at_a_time(const std::vector<fs::path>& files, const fs::path& out) {
    fs::remove_all(out);
    fs::create_directories(out);
    return bench::seconds_of([&] {
        for (const fs::path& file : files) {
            Result<Image> image = open_heif(file);
            if (!image || !save_jpeg_to_width(std::move(*image), out / (file.stem().string() + ".jpg"), PREVIEW_SIDE,
                                              PREVIEW_QUALITY))
                std::fprintf(stderr, "preview of %s failed\n", file.c_str());
        }
    });
}

}  // namespace

int main(int argc, char** argv) {
    TempDir scratch;
    // Absolute: vipsthumbnail takes a relative output folder as relative to each input file.
    const fs::path dir = fs::absolute(argc > 1 ? fs::path(argv[1]) : scratch.path());
    const Corpus corpus = make_corpus(dir);
    const std::vector<fs::path> few(corpus.photos.begin(), corpus.photos.begin() + 3);

    // Alternate the sides and keep each one's best: the machine is shared.
    double check_photos = 1e30, ffmpeg_photos = 1e30, check_clips = 1e30, ffmpeg_clips = 1e30, vips = 1e30;
    double previews = 1e30, vips_previews = 1e30;
    for (int round = 0; round < ROUNDS; ++round) {
        check_photos = std::min(check_photos, timed_batch(corpus.photos, dir / "out", content_check_first));
        ffmpeg_photos = std::min(ffmpeg_photos, timed_batch(corpus.photos, dir / "out", ffmpeg_first));
        check_clips = std::min(check_clips, timed_batch(corpus.clips, dir / "out", content_check_first));
        ffmpeg_clips = std::min(ffmpeg_clips, timed_batch(corpus.clips, dir / "out", ffmpeg_first));
        vips = std::min(vips, vips_batch(corpus.photos, dir / "vips", THUMB_SIDE, WORKERS));
        previews = std::min(previews, previews_one_at_a_time(few, dir / "previews"));
        vips_previews = std::min(vips_previews, vips_batch(few, dir / "vips", PREVIEW_SIDE, 1));
    }
    std::printf("%d HEIC photos of 4032x3024 and %d clips named .heic, %d workers, best of %d rounds\n", PHOTOS,
                CLIPS, WORKERS, ROUNDS);
    std::printf("%-56s %8.3f s\n", "photos, content check first (libheif)", check_photos);
    std::printf("%-56s %8.3f s\n", "photos, ffmpeg first (fails), then libheif", ffmpeg_photos);
    std::printf("%-56s %8.3f s\n", "photos, vipsthumbnail --size 512, xargs -P 8", vips);
    std::printf("%-56s %8.3f\n", "ratio content check first / vipsthumbnail", check_photos / vips);
    std::printf("%-56s %8.3f s\n", "clips, content check first (then ffmpeg)", check_clips);
    std::printf("%-56s %8.3f s\n", "clips, ffmpeg first", ffmpeg_clips);
    std::printf("%-56s %8.3f s\n", "3 previews at 2560 px one at a time, ours", previews);
    std::printf("%-56s %8.3f s\n", "3 previews at 2560 px one at a time, vipsthumbnail", vips_previews);
    return 0;
}
