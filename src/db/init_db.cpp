#include "db/init_db.hpp"

#include <memory>

#include "db/sqlite.hpp"
#include "db/sqlite_memory.hpp"

namespace quorix::db {

// 632 bytes; the layout (blank lines, indentation, no ";" after the last
// statement) is part of the stored schema text that sqlite_master keeps.
const std::string_view schema_batch = R"(
    CREATE TABLE IF NOT EXISTS tasks (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        name TEXT NOT NULL,
        description TEXT,
        role TEXT NOT NULL,
        key TEXT NOT NULL UNIQUE,
        address TEXT NOT NULL,
        hash TEXT NOT NULL,
        active BOOLEAN NOT NULL DEFAULT 1,
        created_at INTEGER NOT NULL,
        min_approvals INTEGER NOT NULL DEFAULT 1,
        typename TEXT NOT NULL,
        json_data TEXT NOT NULL
    );
   CREATE INDEX IF NOT EXISTS idx_role ON tasks(role);
   CREATE INDEX IF NOT EXISTS idx_typename ON tasks(typename);
   CREATE INDEX IF NOT EXISTS idx_key ON tasks(key)
)";

namespace {

// No SQLite mutex: the SharedConnection's lock is the only serialisation.
constexpr int open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int busy_timeout_ms = 5000;

// Both settings take effect only before SQLite initialises; later calls change
// nothing. SQLite counts every allocation under a global mutex unless told
// otherwise, and nothing here reads those statistics.
void configure_sqlite_once() {
    static const bool configured = [] {
        install_sqlite_memory();
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)configured;
}

StoreResult<SharedConnection> open_store(const std::string& path) {
    configure_sqlite_once();
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &handle, open_flags, nullptr);
    // SQLite usually allocates a handle even when the open fails; the guard
    // releases it on every path.
    Database database(handle);
    if (rc != SQLITE_OK) {
        SqliteFailure error = sqlite_failure(handle, rc);
        if ((rc & 0xff) == SQLITE_CANTOPEN) {
            error.message += ": " + path;
        }
        return tl::unexpected(std::move(error));
    }
    if (const int ext = sqlite3_extended_result_codes(handle, 1); ext != SQLITE_OK) {
        return tl::unexpected(sqlite_failure(handle, ext));
    }
    if (const int busy = sqlite3_busy_timeout(handle, busy_timeout_ms); busy != SQLITE_OK) {
        return tl::unexpected(sqlite_failure(handle, busy));
    }
    if (auto batch = execute_batch(handle, schema_batch); !batch) {
        return tl::unexpected(std::move(batch.error()));
    }
    return std::make_shared<Connection>(std::move(database));
}

} // namespace

StoreResult<SharedConnection> init_db(const std::string& path) {
    return open_store(path);
}

StoreResult<SharedConnection> init_test_db() {
    return open_store(":memory:");
}

} // namespace quorix::db
