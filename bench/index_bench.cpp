// bench_index DATA_DIR LIB_ID [ROUNDS]: on an index made beforehand (bench_page_index or a scan), round by
// round beside the sqlite3 shell on the same database file: the application's start-up (setup_app)
// beside one full scan of the asset table, and load_payload (its build and write apart) beside the
// shell writing the payload query's rows as JSON. Each of our measurements runs in a process of its
// own, so that its peak memory is its own and no page cache of an earlier run helps it.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/library_commands.h"
#include "lib/library.h"
#include "pass_bench_support.h"
#include "payload/payload.h"
#include "support/index_db.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* FULL_SCAN_SQL = "SELECT max(cat) FROM asset;";
constexpr const char* PAYLOAD_SQL_FORMAT =
    "SELECT dir,name,size,mtime,cat,thumb,hash,ext,media FROM asset WHERE lib_id='%s' ORDER BY dir,name;";

// The resident set now, in MiB, from the kernel's status lines.
double current_rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0;
}

// The child's side of the start-up: "seconds peak-MiB".
int measure_setup(const fs::path& data_dir) {
    App app;
    const double seconds = bench::seconds_of([&] { open_test_index(app, data_dir); });
    std::printf("%f %f\n", seconds, bench::peak_rss_mib());
    return 0;
}

// The child's side of one load_payload after start-up: "call build write bytes rss-before peak-MiB".
int measure_payload(const fs::path& data_dir, const std::string& lib_id) {
    App app;
    std::shared_ptr<AppState> state = open_test_index(app, data_dir);
    const double before = current_rss_mib();
    std::size_t bytes = 0;
    const double call = bench::seconds_of([&] {
        Result<std::string> answer = load_payload(app, *state, lib_id);
        if (!answer) std::abort();
        bytes = answer->size();
    });
    const double peak = bench::peak_rss_mib();
    // The same two halves again, timed apart; the pages are warm from the call above.
    Payload payload;
    const double build = bench::seconds_of([&] {
        auto db = state->db.lock();
        auto library = library_by_id(**db, lib_id);
        if (!library) std::abort();
        auto built = build_payload(**db, *library);
        if (!built) std::abort();
        payload = std::move(*built);
    });
    const double write = bench::seconds_of([&] {
        if (payload_to_json(payload).size() != bytes) std::abort();
    });
    std::printf("%f %f %f %zu %f %f\n", call, build, write, bytes, before, peak);
    return 0;
}

// The sqlite3 shell on the database, its output thrown away.
void run_sqlite3(const fs::path& database, const std::vector<std::string>& options, const std::string& sql) {
    std::vector<std::string> args = {"sqlite3"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(database.string());
    args.push_back(sql);
    if (!bench::run_quietly(std::move(args))) std::abort();
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double best(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

void print_row(const char* what, const std::vector<double>& seconds, const std::vector<double>& reference) {
    std::printf("%-36s best %8.1f ms  median %8.1f ms   %5.2fx the reference (best)\n", what, best(seconds) * 1e3,
                median(seconds) * 1e3, best(seconds) / best(reference));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--setup") return measure_setup(argv[2]);
    if (argc == 4 && std::string(argv[1]) == "--payload") return measure_payload(argv[2], argv[3]);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DATA_DIR LIB_ID [ROUNDS]\n", argv[0]);
        return 2;
    }
    const fs::path data_dir = argv[1];
    const std::string lib_id = argv[2];
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    const fs::path database = data_dir / "library.db";
    char payload_sql[512];
    std::snprintf(payload_sql, sizeof payload_sql, PAYLOAD_SQL_FORMAT, lib_id.c_str());
    const std::string load_before = load_average();

    run_sqlite3(database, {}, FULL_SCAN_SQL);  // warms the file's pages in the system's cache
    std::vector<double> scan_ref, setup, json_ref, call, build, write;
    double setup_peak = 0, payload_peak = 0, rss_before = 0;
    std::size_t bytes = 0;
    for (int round = 0; round < rounds; ++round) {
        scan_ref.push_back(bench::seconds_of([&] { run_sqlite3(database, {}, FULL_SCAN_SQL); }));
        double seconds = 0, peak = 0;
        std::sscanf(bench::run_self({"--setup", data_dir.string()}).c_str(), "%lf %lf", &seconds, &peak);
        setup.push_back(seconds);
        setup_peak = std::max(setup_peak, peak);

        json_ref.push_back(bench::seconds_of([&] { run_sqlite3(database, {"-json"}, payload_sql); }));
        double one_call = 0, one_build = 0, one_write = 0, before = 0;
        std::sscanf(bench::run_self({"--payload", data_dir.string(), lib_id}).c_str(), "%lf %lf %lf %zu %lf %lf",
                    &one_call, &one_build, &one_write, &bytes, &before, &peak);
        call.push_back(one_call);
        build.push_back(one_build);
        write.push_back(one_write);
        payload_peak = std::max(payload_peak, peak);
        rss_before = std::max(rss_before, before);
    }

    std::printf("index %s, library %s: %d rounds, load average %s before, %s after\n", database.c_str(),
                lib_id.c_str(), rounds, load_before.c_str(), load_average().c_str());
    std::printf("%-36s best %8.1f ms  median %8.1f ms\n", "sqlite3: one full scan of asset", best(scan_ref) * 1e3,
                median(scan_ref) * 1e3);
    print_row("start-up (setup_app)", setup, scan_ref);
    std::printf("    peak %.1f MiB\n", setup_peak);
    std::printf("%-36s best %8.1f ms  median %8.1f ms\n", "sqlite3 -json: the payload query", best(json_ref) * 1e3,
                median(json_ref) * 1e3);
    print_row("load_payload (build and write)", call, json_ref);
    std::printf("    build_payload again %.1f ms, payload_to_json %.1f ms (best); %zu bytes; "
                "resident %.1f MiB before the call, peak %.1f MiB\n",
                best(build) * 1e3, best(write) * 1e3, bytes, rss_before, payload_peak);
    return 0;
}
