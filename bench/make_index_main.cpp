// bench_make_index DATA_DIR LIB_DIR [PAYLOAD_FILE]: a data directory whose index holds the library at
// LIB_DIR, scanned as the application scans it (with the media tools out of reach, as in bench_scan),
// without making it the last library, so that a page started on it stays at the gate. Prints the
// library id; with PAYLOAD_FILE also writes load_payload's answer there.
#include <cstdio>
#include <fstream>

#include "app/library_commands.h"
#include "categories/categories.h"
#include "scan/scan.h"
#include "support/index_db.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DATA_DIR LIB_DIR [PAYLOAD_FILE]\n", argv[0]);
        return 2;
    }
    ::setenv("PATH", "/nonexistent", 1);
    App app;
    std::shared_ptr<AppState> state = open_test_index(app, argv[1]);
    const std::string id = library_id(argv[2]);
    {
        auto db = state->db.lock();
        add_test_library(**db, id, argv[2], "bench");
    }
    run_scan(app, id);
    if (argc > 3) {
        Result<std::string> payload = load_payload(app, *state, id);
        if (!payload) {
            std::fprintf(stderr, "load_payload: %s\n", payload.error().c_str());
            return 1;
        }
        std::ofstream(argv[3], std::ios::binary) << *payload;
    }
    std::printf("%s\n", id.c_str());
    return 0;
}
