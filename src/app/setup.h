// Start-up of the back end: the data directory, the log, the database with its schema and migration,
// the category re-sync, and the registration of AppState with the application handle.
#pragma once

#include <sqlite3.h>

#include <filesystem>

#include "lib/app.h"
#include "lib/result.h"

// What the process starts first, while it is small and runs one thread: the guard that ends the
// external tools' processes with this one, however it ends (it keeps a copy of the memory it was
// started from, so a later start would copy a grown process).
void prepare_process();

// Prepares data_dir and library.db and registers the state with `app` (a second registration keeps the
// first). On error nothing is registered, the connection is closed, and the text says why; the caller
// stops the process with it.
Result<void> setup_app(App& app, const std::filesystem::path& data_dir);

// Sets the stored category of every file whose extension a category lists, in one transaction.
// On error the transaction is rolled back.
Result<void> resync_categories(sqlite3* conn);
