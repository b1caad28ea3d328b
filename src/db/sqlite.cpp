/*
 * Implements the RAII wrappers over the SQLite C API. The owned handle is closed on reassignment
 * and destruction. The connection lock can report how long each caller waited. Statements compile,
 * bind and step, and every failure becomes a StoreError. sqlite_failure is the one place that
 * reads SQLite's error state, so it has to run before another call on the same handle replaces
 * that state. execute_batch feeds prepare's tail back in to run a multi-statement text one
 * statement at a time.
 */
#include "db/sqlite.hpp"

#include <chrono>
#include <string>

namespace quorix::db {

// The handle held so far is closed before the other's is taken. The self check keeps a self-move
// from closing the handle it would then keep.
Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(handle_);
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

Database::~Database() {
    sqlite3_close_v2(handle_);
}

Connection::Guard Connection::observed_lock() {
    // A free lock is the usual case: taken without reading the clock.
    std::unique_lock held(mutex_, std::try_to_lock);
    if (held.owns_lock()) {
        // An uncontended lock still reports a wait, of zero length, for each acquisition.
        waits_->waited({});
    } else {
        // The clock is read only on the contended path, so the reported time covers just the
        // blocking in lock().
        const auto asked = std::chrono::steady_clock::now();
        held.lock();
        waits_->waited(std::chrono::steady_clock::now() - asked);
    }
    return Guard(std::move(held), database_.get());
}

SqliteFailure sqlite_failure(sqlite3* db, int rc) {
    SqliteFailure error;
    // With extended result codes on, rc already is the extended code; the
    // handle knows it in any case (also before that setting is made).
    error.code = rc & 0xff;
    error.extended_code = rc;
    // The handle's extended code replaces rc only when its primary part matches, so a stale code
    // left by an earlier call cannot win.
    if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == error.code) {
        error.extended_code = sqlite3_extended_errcode(db);
    }
    // Without a handle only SQLite's generic text for rc is available.
    error.message = db != nullptr ? std::string(sqlite3_errmsg(db)) : std::string(sqlite3_errstr(rc));
    return error;
}

StoreResult<Statement> Statement::compile(sqlite3* db, const char* sql, int size, const char** tail) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql, size, &stmt, tail);
    if (rc == SQLITE_OK) {
        return Statement(db, stmt);
    }
    // On failure SQLite leaves no statement behind.
    SqliteFailure failure = sqlite_failure(db, rc);
    // Only the generic SQLITE_ERROR counts as bad SQL text; busy, out-of-memory and similar codes
    // stay SQLite failures.
    if ((rc & 0xff) != SQLITE_ERROR) {
        return tl::unexpected(std::move(failure));
    }
    // The SQL is copied into the error so it need not outlive the caller's text. A negative size
    // means the text is NUL-terminated. The offset is SQLite's byte position of the error, or -1
    // when it has none.
    return tl::unexpected(
        SqlInput{failure.code, failure.extended_code, std::move(failure.message),
                 size < 0 ? std::string(sql) : std::string(sql, static_cast<std::size_t>(size)),
                 sqlite3_error_offset(db)});
}

StoreResult<Statement> Statement::prepare(sqlite3* db, std::string_view sql, std::string_view* tail) {
    const char* rest = nullptr;
    // Passing the length lets a view that is not NUL-terminated compile.
    auto statement = compile(db, sql.data(), static_cast<int>(sql.size()), &rest);
    // tail is set only on success. rest points into sql, so its distance from sql.data() is the
    // consumed length: for "SELECT 1; SELECT 2", tail becomes " SELECT 2".
    if (statement && tail != nullptr) {
        *tail = sql.substr(static_cast<std::size_t>(rest - sql.data()));
    }
    return statement;
}

StoreResult<Statement> Statement::prepare(sqlite3* db, const char* sql) {
    return compile(db, sql, -1, nullptr);
}

void Statement::record_bind(int rc) {
    // Only the first failed bind is kept, and later failures do not overwrite it.
    if (rc != SQLITE_OK && !bind_error_) {
        bind_error_ = sqlite_failure(db_, rc);
    }
}

void Statement::bind(int index, std::int64_t value) {
    record_bind(sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value)));
}

void Statement::bind(int index, std::string_view text) {
    // An empty view may have no data pointer, and SQLite would bind NULL for
    // that; an empty text must stay an empty text.
    const char* data = text.data() != nullptr ? text.data() : "";
    record_bind(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

void Statement::bind(int index, std::optional<std::string_view> text) {
    if (text) {
        bind(index, *text);
    } else {
        bind_null(index);
    }
}

void Statement::bind_null(int index) {
    record_bind(sqlite3_bind_null(stmt_, index));
}

StoreResult<bool> Statement::step() {
    // A remembered bind failure stops the step before the statement runs with that parameter
    // unset.
    if (bind_error_) {
        return tl::unexpected(*bind_error_);
    }
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    // Any other code, such as SQLITE_BUSY or a constraint violation, becomes an SQLite failure
    // read from the handle.
    return tl::unexpected(sqlite_failure(db_, rc));
}

std::string_view Statement::column_text(int index) const noexcept {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    // NULL yields an empty view, so NULL and empty text read alike here; type() tells them apart.
    if (text == nullptr) {
        return {};
    }
    // The length comes from sqlite3_column_bytes, called after the text, so text holding NUL bytes
    // keeps its full size.
    return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))};
}

std::string_view Statement::column_name(int index) const noexcept {
    const char* name = sqlite3_column_name(stmt_, index);
    return name != nullptr ? std::string_view(name) : std::string_view();
}

StoredType SqliteRow::type(int index) const noexcept {
    switch (statement_.column_type(index)) {
    case SQLITE_NULL:
        return StoredType::null;
    case SQLITE_INTEGER:
        return StoredType::integer;
    case SQLITE_TEXT:
        return StoredType::text;
    // Real and blob values both fall to other.
    default:
        return StoredType::other;
    }
}

std::string SqliteRow::type_name(int index) const {
    switch (statement_.column_type(index)) {
    case SQLITE_INTEGER:
        return "Integer";
    case SQLITE_FLOAT:
        return "Real";
    case SQLITE_TEXT:
        return "Text";
    case SQLITE_BLOB:
        return "Blob";
    // SQLITE_NULL and any unlisted code read as Null.
    default:
        return "Null";
    }
}

StoreResult<void> execute_batch(sqlite3* db, std::string_view batch) {
    std::string_view rest = batch;
    while (!rest.empty()) {
        std::string_view tail;
        auto statement = Statement::prepare(db, rest, &tail);
        if (!statement) {
            return tl::unexpected(std::move(statement.error()));
        }
        // If prepare consumed no text, the next pass would compile the same remainder again.
        const bool progressed = tail.size() < rest.size();
        rest = tail;
        if (statement->empty()) {
            // Only blanks, comments or a lone ";" were compiled.
            if (!progressed) {
                // A remainder that compiles to nothing and consumes nothing ends the batch instead
                // of looping forever.
                break;
            }
            continue;
        }
        // Stepping to SQLITE_DONE makes statements that return rows run to completion too.
        for (;;) {
            auto row = statement->step();
            if (!row) {
                return tl::unexpected(std::move(row.error()));
            }
            if (!*row) {
                break;
            }
        }
    }
    return {};
}

} // namespace quorix::db
