// bench_media [DIR]: 200 short MP3 files with tags and cover art, made once in DIR (default: a temporary
// folder). Times, on the same files and 8 workers each, the media pass and the same ffprobe and ffmpeg
// commands (probe, waveform decode, cover) run by xargs -P 8; our overhead is the difference.
#include <cstdio>
#include <fstream>

#include <fmt/format.h>
#include <tbb/global_control.h>

#include "lib/db.h"
#include "pass_bench_support.h"
#include "support/temp_dir.h"
#include "thumb/thumb.h"

namespace fs = std::filesystem;

namespace {

constexpr int FILES = 200;
constexpr int WORKERS = 8;
constexpr int ROUNDS = 3;

void make_corpus(const fs::path& dir) {
    const fs::path lib = dir / "lib";
    if (fs::exists(lib / "done")) return;
    fs::create_directories(lib);
    bench::shell(fmt::format(
        "cd {0} && ffmpeg -v error -y -f lavfi -i testsrc=size=300x300 -frames:v 1 cover.png && "
        "ffmpeg -v error -y -f lavfi -i 'sine=frequency=330:sample_rate=44100' -i cover.png -t 8 -map 0:a -map 1:v "
        "-c:a libmp3lame -b:a 192k -c:v mjpeg -disposition:v attached_pic -id3v2_version 3 -metadata title=Track "
        "-metadata artist=Band -metadata album=Tapes base.mp3 && mkdir -p lib && "
        "for i in $(seq -w 1 {1}); do cp base.mp3 lib/track$i.mp3; done && touch lib/done",
        bench::quoted(dir), FILES));
}

// The pass alone, ROUNDS times on a fresh slate (media NULL, thumbnail folder gone); prints the best.
int measure_ours(const fs::path& lib, const fs::path& data_dir) {
    tbb::global_control workers(tbb::global_control::max_allowed_parallelism, WORKERS);
    bench::BenchLibrary library(data_dir, lib);
    run_scan(library.app, bench::BENCH_LIB_ID);  // the index, and the pass once to warm the caches
    double best = 1e30;
    for (int round = 0; round < ROUNDS; ++round) {
        {
            auto conn = library.state->db.lock();
            if (!exec_batch(*conn.value(), "UPDATE asset SET media=NULL, thumb=0")) return 1;
        }
        fs::remove_all(thumbs_dir(data_dir, bench::BENCH_LIB_ID));
        best = std::min(best, bench::seconds_of([&] {
            if (!media_pass(library.app, *library.state, bench::BENCH_LIB_ID, lib, data_dir)) std::exit(1);
        }));
    }
    std::printf("%f\n", best);
    return 0;
}

// The same three commands per file as the pass runs them, 8 files at a time, through a script file.
double measure_reference(const fs::path& dir, const fs::path& lib, const fs::path& out) {
    const fs::path script = dir / "per_file.sh";
    std::ofstream(script) << fmt::format(
        "ffprobe -v error -print_format json -show_format -show_streams \"$1\" > /dev/null < /dev/null\n"
        "ffmpeg -v error -i \"$1\" -map 0:a:0 -ac 1 -ar 8000 -f s16le - > /dev/null < /dev/null\n"
        "ffmpeg -v error -y -i \"$1\" -an -map 0:v:0 -frames:v 1 -q:v 4 -vf \"scale='min(512,iw)':-2\" "
        "{}/\"$(basename \"$1\")\".jpg < /dev/null\n",
        out.string());
    double best = 1e30;
    for (int round = 0; round < ROUNDS; ++round) {
        fs::remove_all(out);
        fs::create_directories(out);
        best = std::min(best, bench::seconds_of([&] {
            bench::shell(fmt::format("cd {} && find . -name '*.mp3' -print0 | xargs -0 -P {} -n 1 sh {}",
                                     bench::quoted(lib), WORKERS, bench::quoted(script)));
        }));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--ours") return measure_ours(argv[2], argv[3]);
    TempDir scratch;
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : scratch.path();
    make_corpus(dir);
    const fs::path lib = dir / "lib";
    const fs::path data_dir = dir / "data";
    fs::remove_all(data_dir);
    const double reference = measure_reference(dir, lib, dir / "covers");
    const double ours = std::stod(bench::run_self({"--ours", lib.string(), data_dir.string()}));
    fs::remove_all(data_dir);
    std::printf("%d MP3 files of 8 s with tags and a cover, %d workers each, best of %d\n", FILES, WORKERS, ROUNDS);
    std::printf("%-48s %8.3f s\n", "media pass", ours);
    std::printf("%-48s %8.3f s\n", "the same commands through xargs -P 8 -n 1", reference);
    std::printf("%-48s %+7.1f %%\n", "our overhead", 100.0 * (ours / reference - 1.0));
    return 0;
}
