// A real index database for tests and benchmarks: a temporary data directory prepared by the
// application's own start-up (library.db with its schema), registered with an App.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/setup.h"
#include "lib/app.h"
#include "lib/db.h"

// Runs setup_app on `data_dir` and returns the registered state; aborts on failure, which in a test
// means the machine, not the code under test, is broken.
inline std::shared_ptr<AppState> open_test_index(App& app, const std::filesystem::path& data_dir) {
    auto ready = setup_app(app, data_dir);
    if (!ready) {
        std::fprintf(stderr, "setup failed: %s\n", ready.error().c_str());
        std::abort();
    }
    return app.state();
}

// Adds a library row for `path` under `id`, as linking a folder does.
inline void add_test_library(sqlite3* conn, const std::string& id, const std::string& path, const std::string& name) {
    auto insert = Statement::prepare(conn, "INSERT INTO library(id,path,name,last_opened_at) VALUES(?1,?2,?3,1)");
    if (!insert || !insert->bind(1, id) || !insert->bind(2, path) || !insert->bind(3, name) || !insert->run())
        std::abort();
}
