// bench_thumbs [jpeg|png] [DIR]: the thumbnail pass through a real scan beside vipsthumbnail on the
// same large pictures, 8 workers each. jpeg (the default): 200 JPEGs of 4000 x 3000, every fifth turned
// by EXIF orientation 6 and the next fifth by 8; png: 100 PNGs of 4000 x 3000, every fourth with an
// alpha channel. The corpus is made once in DIR (default: a temporary folder). Times the first scan of
// a fresh data directory, vipsthumbnail driven by xargs -P 8, and a rescan in which every thumbnail file
// exists (the sources touched, so each row is taken up again).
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

constexpr int BASES = 8;
constexpr int WORKERS = 8;

// One kind of corpus: how many files, and how each base picture and each file of it is made.
struct Corpus {
    std::string_view kind;
    std::string_view ext;
    int files;
    // ffmpeg's output options for base number i (the picture is a busy test pattern with grain).
    std::string (*base_options)(int i);
    // The bytes of file number i from its base's bytes.
    std::string (*file_bytes)(std::string base, int i);
};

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

std::string turned_jpeg(std::string jpeg, int i) {
    if (i % 5 == 0) jpeg.insert(2, exif_segment(6));
    if (i % 5 == 1) jpeg.insert(2, exif_segment(8));
    return jpeg;
}

std::string as_made(std::string bytes, int) { return bytes; }

// Photo-like content at a high JPEG quality; PNGs as a camera picture saved losslessly, some with alpha.
constexpr Corpus CORPORA[] = {
    {"jpeg", "jpg", 200, [](int) { return std::string("-q:v 2"); }, turned_jpeg},
    {"png", "png", 100, [](int i) { return std::string(i % 4 == 3 ? "-pix_fmt rgba" : "-pix_fmt rgb24"); }, as_made},
};

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

fs::path make_corpus(const Corpus& corpus, const fs::path& dir) {
    const fs::path lib = dir / "lib";
    if (fs::exists(lib / "done")) return lib;
    fs::create_directories(dir / "bases");
    std::string commands;
    for (int i = 0; i < BASES; ++i)
        commands += fmt::format("ffmpeg -v error -y -f lavfi -i testsrc2=size=4000x3000 -vf "
                                "\"noise=alls=12:allf=t,hue=h={}\" -ss {} -frames:v 1 {} {}/base{}.{} & ",
                                i * 40, i, corpus.base_options(i), bench::quoted(dir / "bases"), i, corpus.ext);
    bench::shell(commands + "wait");
    for (int i = 0; i < corpus.files; ++i) {
        std::string base = read_all(dir / "bases" / fmt::format("base{}.{}", i % BASES, corpus.ext));
        const fs::path out = lib / fmt::format("roll{}", i / 50) / fmt::format("IMG_{:04}.{}", i, corpus.ext);
        fs::create_directories(out.parent_path());
        std::ofstream(out, std::ios::binary) << corpus.file_bytes(std::move(base), i);
    }
    std::ofstream(lib / "done");  // no image extension: not a job
    return lib;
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
std::pair<double, double> measure_vips(const Corpus& corpus, const fs::path& lib, const fs::path& out, int per_call) {
    fs::remove_all(out);
    fs::create_directories(out);
    std::string report;
    const double wall = bench::seconds_of([&] {
        report = bench::shell(fmt::format("cd {} && /usr/bin/time -f 'maxrss %M' sh -c \"find . -name '*.{}' -print0 | "
                                          "xargs -0 -P {} -n {} vipsthumbnail --size 512 -o "
                                          "'{}/%s_t.jpg[Q=78,subsample-mode=off,strip]'\"",
                                          bench::quoted(lib), corpus.ext, WORKERS, per_call, out.string()));
    });
    const std::size_t at = report.rfind("maxrss ");
    return {wall, at == std::string::npos ? 0 : std::stod(report.substr(at + 7)) / 1024.0};
}

const Corpus* corpus_named(std::string_view kind) {
    for (const Corpus& corpus : CORPORA)
        if (corpus.kind == kind) return &corpus;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--ours") return measure_ours(argv[2], argv[3]);
    int next = 1;
    const Corpus* chosen = argc > next ? corpus_named(argv[next]) : nullptr;
    const Corpus& corpus = chosen ? *chosen : CORPORA[0];
    if (chosen) ++next;
    TempDir scratch;
    const fs::path dir = argc > next ? fs::path(argv[next]) : scratch.path();
    const fs::path lib = make_corpus(corpus, dir);

    // Alternate the sides three times and keep each side's best: the machine is shared.
    double ours = 1e30, rescan = 1e30, ours_mib = 0, vips1 = 1e30, vipsn = 1e30, vips_mib = 0;
    const int per_call = corpus.files / WORKERS;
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
        auto [v1, m1] = measure_vips(corpus, lib, dir / "vips", 1);
        auto [vn, mn] = measure_vips(corpus, lib, dir / "vips", per_call);
        vips1 = std::min(vips1, v1);
        vipsn = std::min(vipsn, vn);
        vips_mib = std::max({vips_mib, m1, mn});
    }
    const double vips = std::min(vips1, vipsn);
    std::printf("%d %s files of 4000x3000, %d workers each, best of 3 rounds\n", corpus.files, corpus.ext.data(),
                WORKERS);
    std::printf("%-52s %8.3f s\n", "thumbnail pass through a real scan", ours);
    std::printf("%-52s %8.3f s\n", "vipsthumbnail, xargs -P 8 -n 1", vips1);
    std::printf("%-52s %8.3f s\n", fmt::format("vipsthumbnail, xargs -P 8 -n {}", per_call).c_str(), vipsn);
    std::printf("%-52s %8.3f\n", "ratio ours / best vipsthumbnail", ours / vips);
    std::printf("%-52s %8.3f s\n", "rescan, every thumbnail file exists (reuse)", rescan);
    std::printf("%-52s %8.1f MiB\n", "peak memory, our whole process", ours_mib);
    std::printf("%-52s %8.1f MiB\n", "peak memory, largest vipsthumbnail process", vips_mib);
    return 0;
}
