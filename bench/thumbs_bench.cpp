// bench_thumbs [DIR]: 200 JPEGs of 4000 x 3000 (every fifth turned by EXIF orientation 6, the next fifth
// by 8), made once in DIR (default: a temporary folder). Times, on the same files and 8 workers each,
// the thumbnail pass through a real scan of the library folder, vipsthumbnail driven by xargs -P 8, and
// a rescan in which every thumbnail file exists (the sources touched, so each row is taken up again).
#include <sys/stat.h>
#include <fcntl.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <tbb/global_control.h>

#include "pass_bench_support.h"
#include "support/temp_dir.h"
#include "thumb/thumb.h"

namespace fs = std::filesystem;

namespace {

constexpr int FILES = 200;
constexpr int BASES = 8;
constexpr int WORKERS = 8;

// An APP1 segment holding a big-endian TIFF structure with one Orientation entry.
std::string exif_segment(std::uint16_t orientation) {
    const unsigned char bytes[] = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0,
                                   'M', 'M', 0x00, 0x2A, 0, 0, 0, 8,          // header, IFD0 at 8
                                   0, 1,                                      // one entry
                                   0x01, 0x12, 0, 3, 0, 0, 0, 1,              // Orientation, SHORT, 1
                                   static_cast<unsigned char>(orientation >> 8),
                                   static_cast<unsigned char>(orientation), 0, 0,
                                   0, 0, 0, 0};                               // no next IFD
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void make_corpus(const fs::path& dir) {
    const fs::path lib = dir / "lib";
    if (fs::exists(lib / "done")) return;
    fs::create_directories(dir / "bases");
    // Photo-like content: a busy test pattern with grain, at a high JPEG quality.
    bench::shell(fmt::format("for i in $(seq 0 {}); do ffmpeg -v error -y -f lavfi -i testsrc2=size=4000x3000 "
                             "-vf \"noise=alls=12:allf=t,hue=h=$((i*40))\" -ss $i -frames:v 1 -q:v 2 {}/base$i.jpg & "
                             "done; wait",
                             BASES - 1, bench::quoted(dir / "bases")));
    for (int i = 0; i < FILES; ++i) {
        std::string jpeg = read_all(dir / "bases" / fmt::format("base{}.jpg", i % BASES));
        if (i % 5 == 0) jpeg.insert(2, exif_segment(6));
        if (i % 5 == 1) jpeg.insert(2, exif_segment(8));
        const fs::path out = lib / fmt::format("roll{}", i / 50) / fmt::format("IMG_{:04}.jpg", i);
        fs::create_directories(out.parent_path());
        std::ofstream(out, std::ios::binary) << jpeg;
    }
    std::ofstream(lib / "done");  // no image extension: not a job
}

void touch_all(const fs::path& lib) {
    for (const auto& entry : fs::recursive_directory_iterator(lib))
        if (entry.is_regular_file()) ::utimensat(AT_FDCWD, entry.path().c_str(), nullptr, 0);
}

// One measurement in this process: the first scan into a fresh data directory, then the rescan of
// touched files that reuses every thumbnail; prints "<first seconds> <rescan seconds> <peak MiB>".
int measure_ours(const fs::path& lib, const fs::path& data_dir) {
    tbb::global_control workers(tbb::global_control::max_allowed_parallelism, WORKERS);
    bench::BenchLibrary library(data_dir, lib);
    const double first = bench::seconds_of([&] { run_scan(library.app, bench::BENCH_LIB_ID); });
    touch_all(lib);
    const double rescan = bench::seconds_of([&] { run_scan(library.app, bench::BENCH_LIB_ID); });
    std::printf("%f %f %f\n", first, rescan, bench::peak_rss_mib());
    return 0;
}

// vipsthumbnail over the same files into `out`, `per_call` files per process; answers the wall time
// and the peak resident memory of the largest process, in MiB.
std::pair<double, double> measure_vips(const fs::path& lib, const fs::path& out, int per_call) {
    fs::remove_all(out);
    fs::create_directories(out);
    std::string report;
    const double wall = bench::seconds_of([&] {
        report = bench::shell(fmt::format("cd {} && /usr/bin/time -f 'maxrss %M' sh -c \"find . -name '*.jpg' -print0 | "
                                          "xargs -0 -P {} -n {} vipsthumbnail --size 512 -o "
                                          "'{}/%s_t.jpg[Q=78,subsample-mode=off,strip]'\"",
                                          bench::quoted(lib), WORKERS, per_call, out.string()));
    });
    const std::size_t at = report.rfind("maxrss ");
    return {wall, at == std::string::npos ? 0 : std::stod(report.substr(at + 7)) / 1024.0};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--ours") return measure_ours(argv[2], argv[3]);
    TempDir scratch;
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : scratch.path();
    make_corpus(dir);
    const fs::path lib = dir / "lib";

    // Alternate the sides three times and keep each side's best: the machine is shared.
    double ours = 1e30, rescan = 1e30, ours_mib = 0, vips1 = 1e30, vips25 = 1e30, vips_mib = 0;
    for (int round = 0; round < 3; ++round) {
        const fs::path data_dir = dir / fmt::format("data{}", round);
        fs::remove_all(data_dir);
        double first = 0, again = 0, mib = 0;
        std::sscanf(bench::run_self({"--ours", lib.string(), data_dir.string()}).c_str(), "%lf %lf %lf", &first,
                    &again, &mib);
        fs::remove_all(data_dir);
        ours = std::min(ours, first);
        rescan = std::min(rescan, again);
        ours_mib = std::max(ours_mib, mib);
        auto [v1, m1] = measure_vips(lib, dir / "vips", 1);
        auto [v25, m25] = measure_vips(lib, dir / "vips", FILES / WORKERS);
        vips1 = std::min(vips1, v1);
        vips25 = std::min(vips25, v25);
        vips_mib = std::max({vips_mib, m1, m25});
    }
    const double vips = std::min(vips1, vips25);
    std::printf("%d JPEGs of 4000x3000, %d workers each, best of 3 rounds\n", FILES, WORKERS);
    std::printf("%-52s %8.3f s\n", "thumbnail pass through a real scan", ours);
    std::printf("%-52s %8.3f s\n", "vipsthumbnail, xargs -P 8 -n 1", vips1);
    std::printf("%-52s %8.3f s\n", "vipsthumbnail, xargs -P 8 -n 25", vips25);
    std::printf("%-52s %8.3f\n", "ratio ours / best vipsthumbnail", ours / vips);
    std::printf("%-52s %8.3f s\n", "rescan, every thumbnail file exists (reuse)", rescan);
    std::printf("%-52s %8.1f MiB\n", "peak memory, our whole process", ours_mib);
    std::printf("%-52s %8.1f MiB\n", "peak memory, largest vipsthumbnail process", vips_mib);
    return 0;
}
