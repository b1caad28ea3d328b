#pragma once
// A thin RAII layer over the SQLite C API: the connection handle, the shared
// connection with its lock, and prepared statements. Every SQLite failure is
// turned into a StoreError here, while the lock is still held, because
// SQLite's error state belongs to the connection.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "db/connection.hpp"
#include "db/store_error.hpp"
#include "db/task_row.hpp"
#include "db/wait_observer.hpp"

namespace quorix::db {

// Owns an open sqlite3 handle and closes it when it goes.
class Database {
public:
    Database() noexcept = default;
    explicit Database(sqlite3* handle) noexcept : handle_(handle) {}
    Database(Database&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    [[nodiscard]] sqlite3* get() const noexcept { return handle_; }

private:
    sqlite3* handle_ = nullptr;
};

// The one open connection and the lock that serialises every use of it. The
// handle is reachable only through a Guard, so no code can touch the
// connection without holding the lock.
class Connection {
public:
    explicit Connection(Database database) noexcept : database_(std::move(database)) {}

    class Guard {
    public:
        [[nodiscard]] sqlite3* handle() const noexcept { return handle_; }

    private:
        friend class Connection;
        Guard(std::mutex& mutex, sqlite3* handle) : lock_(mutex), handle_(handle) {}
        Guard(std::unique_lock<std::mutex>&& held, sqlite3* handle)
            : lock_(std::move(held)), handle_(handle) {}
        std::unique_lock<std::mutex> lock_;
        sqlite3* handle_;
    };

    // Waits for the lock; it is released when the guard goes. With a wait
    // observer, the wait is reported.
    [[nodiscard]] Guard lock() {
        if (waits_ == nullptr) {
            return Guard(mutex_, database_.get());
        }
        return observed_lock();
    }

    // Reports every later wait for the lock to `waits`; set before the
    // connection is shared among threads.
    void observe_waits(SharedWaitObserver waits) noexcept { waits_ = std::move(waits); }

private:
    Guard observed_lock();

    std::mutex mutex_;
    Database database_;
    SharedWaitObserver waits_;
};

// The SQLite failure that the last call on `db` reported with result code `rc`:
// primary and extended code and SQLite's message.
[[nodiscard]] SqliteFailure sqlite_failure(sqlite3* db, int rc);

// One prepared statement, finalised when it goes. Text parameters are bound
// without copying: the bound text must outlive the statement's last step.
class Statement {
public:
    // Compiles the first statement of `sql`. A compile failure whose primary
    // code is SQLITE_ERROR is an SQL input error (message, SQL, offset); any
    // other failure is an SQLite failure. When `sql` holds only blanks or
    // comments the statement is empty (see empty()). `tail`, when given,
    // receives the text after the compiled statement.
    static StoreResult<Statement> prepare(sqlite3* db, std::string_view sql,
                                          std::string_view* tail = nullptr);
    // The same for a NUL-terminated text, which SQLite compiles without
    // copying it first.
    static StoreResult<Statement> prepare(sqlite3* db, const char* sql);

    Statement(Statement&& other) noexcept
        : db_(other.db_), stmt_(other.stmt_), bind_error_(std::move(other.bind_error_)) {
        other.stmt_ = nullptr;
    }
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(stmt_); }

    [[nodiscard]] bool empty() const noexcept { return stmt_ == nullptr; }

    // Parameters by number (?1 is index 1). A failed bind is remembered and
    // reported by the next step(), so callers bind without checking each one.
    void bind(int index, std::int64_t value);
    void bind(int index, std::string_view text);
    void bind(int index, std::optional<std::string_view> text);
    void bind_null(int index);

    // True when a row is ready, false when the statement has run to its end.
    StoreResult<bool> step();

    [[nodiscard]] int column_type(int index) const noexcept { return sqlite3_column_type(stmt_, index); }
    [[nodiscard]] std::int64_t column_int64(int index) const noexcept {
        return sqlite3_column_int64(stmt_, index);
    }
    // Valid until the next step; only meaningful for a TEXT value.
    [[nodiscard]] std::string_view column_text(int index) const noexcept;
    [[nodiscard]] std::string_view column_name(int index) const noexcept;

private:
    Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
    static StoreResult<Statement> compile(sqlite3* db, const char* sql, int size, const char** tail);
    void record_bind(int rc);

    sqlite3* db_;
    sqlite3_stmt* stmt_;
    std::optional<StoreError> bind_error_;
};

// The current row of a statement, read as the row mapping reads rows
// (db/task_row.hpp).
class SqliteRow {
public:
    explicit SqliteRow(const Statement& statement) noexcept : statement_(statement) {}

    [[nodiscard]] StoredType type(int index) const noexcept;
    [[nodiscard]] std::int64_t integer(int index) const noexcept { return statement_.column_int64(index); }
    [[nodiscard]] std::string_view text(int index) const noexcept { return statement_.column_text(index); }
    // SQLite's storage class: "Null", "Integer", "Real", "Text" or "Blob".
    [[nodiscard]] std::string type_name(int index) const;
    [[nodiscard]] std::string_view column_name(int index) const noexcept {
        return statement_.column_name(index);
    }

private:
    const Statement& statement_;
};

// Runs every statement of `batch` in text order, each in autocommit, stepping
// each to its end. The first failure stops the batch; earlier statements stay
// in effect.
StoreResult<void> execute_batch(sqlite3* db, std::string_view batch);

} // namespace quorix::db
