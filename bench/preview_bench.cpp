// Latency of the preview commands through the real dispatcher and its task pool: a view_image cache hit,
// a read_head of a 5 MiB file, and a view_image miss of a 24-megapixel JPEG beside
// `vipsthumbnail --size 2560` of the same file in the same run.
// Usage: bench_previews [folder]; the corpus and a data folder are made in it (default: a temporary one).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "app/library_commands.h"
#include "app/setup.h"
#include "lib/library.h"
#include "tools/tools.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Waits for the one answer of a dispatched call.
class WaitingResponder final : public Responder {
public:
    // Each answer funnels into done(); a byte answer is reduced to its length as decimal text,
    // which is what main compares against for read_head.
    void answer_json(std::string text) override { done(std::move(text), false); }
    void answer_bytes(std::vector<std::uint8_t> bytes) override { done(std::to_string(bytes.size()), false); }
    void answer_error(std::string text) override { done(std::move(text), true); }
    // Blocks until done() has run; the predicate also covers an answer that lands before wait() is
    // called. An error is printed, but its text is still returned as the answer.
    std::string wait() {
        std::unique_lock hold(mutex_);
        ready_.wait(hold, [&] { return answered_; });
        if (error_) std::fprintf(stderr, "error: %s\n", value_.c_str());
        return value_;
    }

private:
    // Sets the answer under the mutex before notifying, so the waiter sees a complete value and
    // error flag once answered_ is true.
    void done(std::string value, bool error) {
        std::lock_guard hold(mutex_);
        value_ = std::move(value);
        error_ = error;
        answered_ = true;
        ready_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable ready_;
    bool answered_ = false, error_ = false;
    std::string value_;
};

// answer is the responder's text; ms is wall time from dispatch to answer, in milliseconds.
struct Timed {
    std::string answer;
    double ms;
};

// The timing covers the dispatcher and any wait in its task pool, not only the command. Because
// wait() blocks, calls made through this helper run one after another.
Timed call(App& app, const std::string& name, const std::string& lib_id, const std::string& rel_path) {
    auto responder = std::make_shared<WaitingResponder>();
    const auto start = Clock::now();
    dispatch_command(CommandCall{name, nlohmann::json{{"libId", lib_id}, {"relPath", rel_path}}, responder, &app});
    std::string answer = responder->wait();
    return {std::move(answer), std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
}

// For an even count this takes the upper middle value: 4 sorted values give index 2. Every caller
// here passes 7, 200 or 2000 values.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
// Index is floor(p * n), capped at n - 1: for n = 7 and p = 0.9, 6.3 becomes 6, the largest value;
// for n = 2000 it is 1800.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

// Logs a failure and reports it, but main checks the result only when it makes the photo;
// vipsthumbnail runs are timed whether or not they succeed.
bool run_tool(const std::string& program, std::vector<std::string> args) {
    ChildOptions options = capturing(program);
    options.args = std::move(args);
    auto ran = run_child(options);
    if (!ran || !ran->succeeded()) std::fprintf(stderr, "%s failed: %s\n", program.c_str(), ran ? ran->error_output.c_str() : ran.error().c_str());
    return ran && ran->succeeded();
}

void report(const char* what, const std::vector<double>& ms) {
    std::printf("%-48s n=%-5zu median %9.3f ms   p90 %9.3f ms\n", what, ms.size(), median(ms), percentile(ms, 0.9));
}

}  // namespace

int main(int argc, char** argv) {
    // The corpus files are made only when missing, so reruns in the same folder reuse them. The
    // data folder is wiped, so every run starts from an empty index.
    const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "tarnwick-preview-bench";
    const fs::path library = root / "library";
    const fs::path data = root / "data";
    fs::remove_all(data);
    fs::create_directories(library);
    const fs::path photo = library / "photo24mp.jpg";
    if (!fs::exists(photo) &&
        !run_tool("/usr/bin/ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=6000x4000", "-vf",
                                      "noise=alls=24:allf=u", "-frames:v", "1", "-q:v", "3", photo.string()}))
        return 1;
    // Repeats one log line until the text reaches at least 5 MiB; read_head later answers only 2
    // MiB of it (2097152 bytes).
    if (!fs::exists(library / "big.log")) {
        std::string text;
        while (text.size() < 5 * 1024 * 1024) text += "2025-01-31T08:05:09Z INFO  a line of a large log file\n";
        std::ofstream(library / "big.log", std::ios::binary) << text;
    }

    App app;
    // The comma expression prints the error and then returns 1.
    if (auto ready = setup_app(app, data); !ready) return std::fprintf(stderr, "%s\n", ready.error().c_str()), 1;
    auto opened = open_library(*app.state(), library.string());
    if (!opened) return std::fprintf(stderr, "%s\n", opened.error().c_str()), 1;
    // open_library answers JSON whose "id" field is the library id that every command below needs.
    const std::string lib_id = nlohmann::json::parse(*opened).at("id").get<std::string>();
    std::printf("24-megapixel JPEG: %s (%ju bytes)\n", photo.c_str(), static_cast<std::uintmax_t>(fs::file_size(photo)));

    // Misses: the rendering is removed before every call, so each one decodes and encodes again.
    std::vector<double> ours, vips;
    const fs::path vips_out = root / "vips.jpg";
    for (int i = 0; i < 7; ++i) {
        const Timed miss = call(app, "view_image", lib_id, "photo24mp.jpg");
        ours.push_back(miss.ms);
        // A miss answers a JSON string holding the rendering's path; deleting that file makes the
        // next call a miss again.
        fs::remove(nlohmann::json::parse(miss.answer).get<std::string>());
        const auto start = Clock::now();
        run_tool("/usr/bin/vipsthumbnail", {photo.string(), "--size", "2560", "-o", vips_out.string() + "[Q=85]"});
        vips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    // vipsthumbnail is a new process each time: its start-up, timed on a 16 x 16 JPEG, is shown beside it.
    const fs::path tiny = root / "tiny.jpg";
    run_tool("/usr/bin/ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=16x16", "-frames:v", "1", tiny.string()});
    std::vector<double> vips_start;
    for (int i = 0; i < 7; ++i) {
        const auto start = Clock::now();
        run_tool("/usr/bin/vipsthumbnail", {tiny.string(), "--size", "2560", "-o", vips_out.string() + "[Q=85]"});
        vips_start.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    report("view_image miss, 24 MP JPEG -> 2560 px", ours);
    report("vipsthumbnail --size 2560 (same file, Q=85)", vips);
    report("vipsthumbnail of a 16 x 16 JPEG (its start-up)", vips_start);
    std::printf("ratio ours / vipsthumbnail (medians): %.2f; without its start-up: %.2f\n", median(ours) / median(vips),
                median(ours) / (median(vips) - median(vips_start)));

    // One call renders the image again after the last deletion, so each of the 2000 timed calls
    // below is a cache hit.
    call(app, "view_image", lib_id, "photo24mp.jpg");
    std::vector<double> hits, heads;
    for (int i = 0; i < 2000; ++i) hits.push_back(call(app, "view_image", lib_id, "photo24mp.jpg").ms);
    for (int i = 0; i < 200; ++i) {
        const Timed head = call(app, "read_head", lib_id, "big.log");
        // read_head answers bytes, which the responder turns into their count; any other count is
        // reported but still timed.
        if (head.answer != "2097152") std::fprintf(stderr, "read_head answered %s bytes\n", head.answer.c_str());
        heads.push_back(head.ms);
    }
    report("view_image cache hit (dispatcher round trip)", hits);
    report("read_head of a 5 MiB file (2 MiB answered)", heads);
    return 0;
}
