// Thin helpers over the one SQLite connection: error texts, batches, prepared statements that are
// finalised when their step is over, transactions, and read-only connections beside it. Callers hold
// AppState::db around every use.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

// SQLite's message for a failed call: sqlite3_errmsg while the connection still carries that code,
// otherwise the text of the result code.
std::string db_error_text(sqlite3* conn, int code);

// Runs a text of one or more statements, statement by statement; rows they answer are ignored.
Result<void> exec_batch(sqlite3* conn, const char* sql);

// One prepared statement, finalised by its destructor.
class Statement {
public:
    // Fails with SQLite's text; nothing stays prepared.
    static Result<Statement> prepare(sqlite3* conn, std::string_view sql);

    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    Result<void> bind(int index, std::string_view text);
    Result<void> bind(int index, std::int64_t value);

    // Steps once: true while a row is ready, false when the statement is done.
    Result<bool> step();
    // Steps a statement that answers no rows to its end.
    Result<void> run();
    // Resets for the next execution with new bindings.
    Result<void> reset();

    // Column readers that insist on the storage class; NULL or another class is an error that names
    // the column, and so is a text that is not valid UTF-8 (names with escaped bytes are, see names.h).
    Result<std::string> text(int column) const;
    // The same text without a copy; valid until the next step, reset or finalisation.
    Result<std::string_view> text_view(int column) const;
    Result<std::int64_t> integer(int column) const;
    // NULL gives none; any other class than text is an error.
    Result<std::optional<std::string>> optional_text(int column) const;
    // The same without a copy; valid as text_view is.
    Result<std::optional<std::string_view>> optional_text_view(int column) const;

    sqlite3_stmt* raw() const { return stmt_; }

private:
    Statement(sqlite3* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
    std::unexpected<std::string> column_type_error(int column, int found) const;
    sqlite3* conn_;
    sqlite3_stmt* stmt_;
};

// A second connection to the database file of `conn`, read only, so that another thread can read
// beside it. It sees what `conn` has committed: a caller that reads through both holds AppState::db,
// under which nothing else writes, and `conn` has no transaction open.
class ReadConnection {
public:
    // Fails when the database has no file of its own (in memory) or cannot be opened again.
    static Result<ReadConnection> open_beside(sqlite3* conn);

    ReadConnection(ReadConnection&& other) noexcept;
    ReadConnection& operator=(ReadConnection&&) = delete;
    ReadConnection(const ReadConnection&) = delete;
    ~ReadConnection();

    sqlite3* get() const { return conn_; }

private:
    explicit ReadConnection(sqlite3* conn) : conn_(conn) {}
    sqlite3* conn_;
};

// BEGIN DEFERRED ... COMMIT; a Transaction left without commit() rolls back.
class Transaction {
public:
    static Result<Transaction> begin(sqlite3* conn);
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();
    // On failure the transaction is rolled back and nothing of it stays.
    Result<void> commit();

private:
    explicit Transaction(sqlite3* conn) : conn_(conn) {}
    sqlite3* conn_;
};
