// Benchmark of the thumbnail path of the image module (DCT-scaled JPEG decode, orientation, area
// average, JPEG output) beside vipsthumbnail on the same 4000 × 3000 JPEGs, 8 workers each.
// Usage: image_bench [folder] [count]; the corpus is made in the folder on first use.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "image/image.h"

// Passed to posix_spawnp so each child inherits this process's environment, including the PATH it
// is searched on.
extern char** environ;

namespace {

constexpr int WORKERS = 8;
constexpr std::uint32_t SIDE = 512;
constexpr std::uint8_t QUALITY = 78;

// Starts args[0] looked up on PATH, optionally with its standard input read from a file, and waits
// for it. Returns the exit code, or -1 if the spawn fails or the child did not exit normally.
int run(const std::vector<std::string>& args, const char* stdin_path = nullptr) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // The exec-style argument array must end in a null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 0 in the child is opened read-only on the file, so a program reading standard
    // input reads the file instead.
    if (stdin_path) posix_spawn_file_actions_addopen(&actions, 0, stdin_path, O_RDONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return -1;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the whole file as bytes.
std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Puts an APP1 "Exif" segment with the orientation right after the start marker.
void add_orientation(const std::filesystem::path& path, std::uint16_t orientation) {
    std::string jpeg = read_all(path);
    std::string tiff = std::string("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01", 18);
    tiff += static_cast<char>(orientation >> 8);
    tiff += static_cast<char>(orientation & 255);
    tiff += std::string(6, '\0');
    // The segment length counts its own two bytes, the six "Exif\0\0" bytes and the TIFF block: 2
    // + 6 + 26 = 34.
    std::size_t length = 2 + 6 + tiff.size();
    std::string segment = "\xFF\xE1" + std::string(1, static_cast<char>(length >> 8)) +
                          std::string(1, static_cast<char>(length & 255)) + std::string("Exif\0\0", 6) + tiff;
    // Inserting after the first two bytes makes the new segment the first one after the start
    // marker.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

std::vector<std::filesystem::path> make_corpus(const std::filesystem::path& folder, int count) {
    std::filesystem::create_directories(folder);
    std::vector<std::filesystem::path> files;
    char name[32];
    for (int i = 1; i <= count; ++i) {
        std::snprintf(name, sizeof name, "photo_%03d.jpg", i);
        files.push_back(folder / name);
    }
    // Only the last name is checked; if it exists, every earlier file is taken to exist too.
    if (!std::filesystem::exists(files.back())) {
        // Photographic texture: a moving test picture with grain, at a camera-like quality.
        std::fprintf(stderr, "making %d JPEGs of 4000 x 3000 in %s\n", count, folder.c_str());
        // ffmpeg numbers its frames from 1 with %03d, which gives exactly the names built above.
        run({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
             "testsrc2=size=4000x3000:rate=25,noise=alls=12:allf=t", "-frames:v", std::to_string(count), "-q:v", "3",
             (folder / "photo_%03d.jpg").string()});
        // Index i is photo_(i+1). With 200 files, i = 1, 6, 11, … (40 files) get orientation 6 and
        // i = 3, 8, 13, … (40 files) get orientation 8; the rest carry none.
        for (int i = 0; i < count; ++i)
            if (i % 5 == 1 || i % 5 == 3) add_orientation(files[i], i % 5 == 1 ? 6 : 8);
    }
    return files;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The output folder is not emptied first, so existing files are overwritten. The measured time
// includes starting and joining the threads.
double ours(const std::vector<std::filesystem::path>& files, const std::filesystem::path& out) {
    std::filesystem::create_directories(out);
    std::atomic<std::size_t> next{0};
    std::atomic<int> failures{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < WORKERS; ++w)
        workers.emplace_back([&] {
            // next++ returns the value before the increment, so each index goes to exactly one
            // worker; a worker stops once it draws an index past the end.
            for (std::size_t i; (i = next++) < files.size();) {
                Result<Image> image = open_image(files[i], {SIDE});
                if (!image || !save_jpeg(std::move(*image), out / files[i].filename(), SIDE, QUALITY)) ++failures;
            }
        });
    for (std::thread& t : workers) t.join();
    double elapsed = seconds_since(start);
    if (failures) std::fprintf(stderr, "%d files failed\n", failures.load());
    return elapsed;
}

// The file names are written NUL-separated for xargs -0, and the list is fed to xargs on standard
// input. With -n 1, each file gets its own vipsthumbnail process, and that start-up cost is part
// of the time.
double vips(const std::vector<std::filesystem::path>& files, const std::filesystem::path& folder) {
    std::filesystem::path list = folder / "files.txt";
    {
        // The inner scope closes the stream, so the list is fully written before xargs reads it.
        std::ofstream out(list, std::ios::trunc);
        for (const auto& f : files) out << f.string() << '\0';
    }
    auto start = std::chrono::steady_clock::now();
    int status = run({"xargs", "-0", "-P", std::to_string(WORKERS), "-n", "1", "vipsthumbnail", "--size",
                      std::to_string(SIDE), "-o", "%s_t.jpg[Q=78,subsample-mode=off,strip]"},
                     list.c_str());
    double elapsed = seconds_since(start);
    // A failure is only reported; the time is still returned.
    if (status != 0) std::fprintf(stderr, "vipsthumbnail run ended with status %d\n", status);
    return elapsed;
}

// On Linux, ru_maxrss is in KiB. For RUSAGE_CHILDREN it is the largest peak among terminated,
// waited-for descendants, not their sum.
long peak_kib(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path folder = argc > 1 ? argv[1] : "bench/out/image";
    // atoi returns 0 for text that is not a number.
    int count = argc > 2 ? std::atoi(argv[2]) : 200;
    std::vector<std::filesystem::path> files = make_corpus(folder / "corpus", count);
    // Warm the page cache for both sides alike.
    for (const auto& f : files) (void)read_all(f).size();
    double vips_seconds = vips(files, folder);
    double our_seconds = ours(files, folder / "ours");
    std::printf("files: %d of 4000 x 3000, %d workers, 512 px, quality 78\n", count, WORKERS);
    // Integer division truncates the figure to whole MiB.
    std::printf("ours:          %.2f s  (peak RSS %ld MiB)\n", our_seconds, peak_kib(RUSAGE_SELF) / 1024);
    std::printf("vipsthumbnail: %.2f s  (largest child RSS %ld MiB)\n", vips_seconds, peak_kib(RUSAGE_CHILDREN) / 1024);
    std::printf("ratio ours / vipsthumbnail: %.2f\n", our_seconds / vips_seconds);
    return 0;
}
