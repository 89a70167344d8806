// The SQLite helpers: error texts, batches, statements and transactions over one connection.
#include "lib/db.h"

#include "names/names.h"

#include <utility>

// The connection's own message is used only while its last extended code equals code. For a null
// connection, or a code it no longer carries, the generic text of code is used.
std::string db_error_text(sqlite3* conn, int code) {
    if (conn && sqlite3_extended_errcode(conn) == code) return sqlite3_errmsg(conn);
    return sqlite3_errstr(code);
}

// tail points past each prepared statement, and the loop ends when no text is left. Work stops at
// the first failure, and the statements that ran before it stay run.
Result<void> exec_batch(sqlite3* conn, const char* sql) {
    const char* rest = sql;
    while (rest && *rest) {
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(conn, rest, -1, &stmt, &tail);
        if (rc != SQLITE_OK) return fail(db_error_text(conn, rc));
        rest = tail;
        if (!stmt) continue;  // white space or a comment between statements
        do rc = sqlite3_step(stmt);
        while (rc == SQLITE_ROW);
        if (rc != SQLITE_DONE) {
            // The text is taken before finalising, while the connection still carries the step's
            // error.
            std::string text = db_error_text(conn, rc);
            sqlite3_finalize(stmt);
            return fail(std::move(text));
        }
        sqlite3_finalize(stmt);
    }
    return {};
}

// The explicit length means the view needs no terminating NUL. Text that is empty or only a
// comment prepares to a null statement, and that is refused, so every Statement holds a real one.
Result<Statement> Statement::prepare(sqlite3* conn, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return fail(db_error_text(conn, rc));
    }
    if (!stmt) return fail(sqlite3_errstr(SQLITE_MISUSE));
    return Statement(conn, stmt);
}

// The moved-from object keeps a null stmt_, so only one destructor finalises the statement.
Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Result<void> Statement::bind(int index, std::string_view text) {
    // An empty view may carry no pointer at all, which SQLite would take for NULL.
    const char* bytes = text.empty() ? "" : text.data();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end right after bind returns.
    int rc = sqlite3_bind_text(stmt_, index, bytes, static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return fail(db_error_text(conn_, rc));
    return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) return fail(db_error_text(conn_, rc));
    return {};
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(db_error_text(conn_, rc));
}

Result<void> Statement::run() {
    while (TRY(step())) {
    }
    return {};
}

Result<void> Statement::reset() {
    sqlite3_reset(stmt_);
    // Clearing the bindings makes any parameter that is not bound again NULL on the next run.
    int rc = sqlite3_clear_bindings(stmt_);
    if (rc != SQLITE_OK) return fail(db_error_text(conn_, rc));
    return {};
}

namespace {
// Names each storage class for the error text. Any other value, SQLITE_NULL included, reads
// "Null".
const char* storage_class_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}
}  // namespace

// The column name may be null and then prints empty. For example: "Invalid column type Null at
// index: 2, name: ".
std::unexpected<std::string> Statement::column_type_error(int column, int found) const {
    const char* name = sqlite3_column_name(stmt_, column);
    return fail(std::string("Invalid column type ") + storage_class_name(found) + " at index: " +
                std::to_string(column) + ", name: " + (name ? name : ""));
}

Result<std::string_view> Statement::text_view(int column) const {
    // The type is checked first, so sqlite3_column_text never converts another storage class. A
    // null pointer for empty text becomes "", with the length taken from sqlite3_column_bytes.
    int type = sqlite3_column_type(stmt_, column);
    if (type != SQLITE_TEXT) return column_type_error(column, type);
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    std::string_view value(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
    // The index holds names that are not UTF-8 in their escaped form, which is text of its own kind.
    if (!is_name_text(value)) return fail("Invalid UTF-8 text at index: " + std::to_string(column));
    return value;
}

Result<std::string> Statement::text(int column) const { return std::string(TRY(text_view(column))); }

Result<std::int64_t> Statement::integer(int column) const {
    int type = sqlite3_column_type(stmt_, column);
    if (type != SQLITE_INTEGER) return column_type_error(column, type);
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
    // NULL is tested before the reader, so it gives none rather than a type error.
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>{};
    return std::optional<std::string>(TRY(text(column)));
}

Result<std::optional<std::string_view>> Statement::optional_text_view(int column) const {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string_view>{};
    return std::optional<std::string_view>(TRY(text_view(column)));
}

// Refuses to open when the database has no file name, or when conn is inside a transaction whose
// writes a second connection would not see.
Result<ReadConnection> ReadConnection::open_beside(sqlite3* conn) {
    const char* file = sqlite3_db_filename(conn, "main");
    if (!file || !*file) return fail("the database has no file to open beside it");
    if (!sqlite3_get_autocommit(conn)) return fail("a transaction of the connection is open");
    sqlite3* reader = nullptr;
    // Opens the same file read-only. The 5000 ms busy timeout makes its reads wait up to five
    // seconds for a lock instead of failing at once.
    const int rc = sqlite3_open_v2(file, &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // The message is read before closing. With a null reader, db_error_text falls back to the
        // code's text.
        std::string error = db_error_text(reader, rc);
        if (reader) sqlite3_close_v2(reader);
        return fail(std::move(error));
    }
    sqlite3_extended_result_codes(reader, 1);
    sqlite3_busy_timeout(reader, 5000);
    return ReadConnection(reader);
}

ReadConnection::ReadConnection(ReadConnection&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

ReadConnection::~ReadConnection() {
    if (conn_) sqlite3_close_v2(conn_);
}

// If BEGIN fails, no Transaction exists, so nothing rolls back.
Result<Transaction> Transaction::begin(sqlite3* conn) {
    TRY(exec_batch(conn, "BEGIN DEFERRED"));
    return Transaction(conn);
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

// After commit() or a move, conn_ is null and the destructor does nothing. The ROLLBACK result is
// ignored.
Transaction::~Transaction() {
    if (conn_) exec_batch(conn_, "ROLLBACK");
}

Result<void> Transaction::commit() {
    // conn_ is cleared first, so the destructor never runs its own ROLLBACK after commit, whether
    // COMMIT succeeds or not.
    sqlite3* conn = std::exchange(conn_, nullptr);
    auto done = exec_batch(conn, "COMMIT");
    if (!done) {
        // A failed COMMIT can leave the transaction open; end it so nothing of it stays.
        if (!sqlite3_get_autocommit(conn)) exec_batch(conn, "ROLLBACK");
        return done;
    }
    return {};
}
