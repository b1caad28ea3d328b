#pragma once
// A task table large enough that GET /tasks answers with megabytes: one task
// created through the API, then copied in SQL under new keys. Header only;
// the tests that include it link SQLite.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <sqlite3.h>

#include "harness.hpp"
#include "task_api.hpp"

namespace quorix::e2e {

// Creates the task "seed" named `name` through the API; returns its JSON.
inline std::string create_seed(std::uint16_t port, std::string name) {
    TaskValues values;
    values.key = "seed";
    values.name = std::move(name);
    const auto created = e2e::exchange(port, api_request("POST", "/tasks", values.body()));
    if (!created || created->status != 201) {
        throw std::runtime_error("the seed task was not created");
    }
    return created->body;
}

// Adds `copies` copies of the task "seed" to the database file `db_path`.
inline void copy_seed(const std::string& db_path, std::size_t copies) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + db_path);
    }
    sqlite3_busy_timeout(db, 5000);
    const std::string sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                            std::to_string(copies) +
                            ") INSERT INTO tasks (name, description, role, key, address, hash, active, "
                            "created_at, min_approvals, "
                            "typename, json_data) SELECT name, description, role, key || '-' || i, address, "
                            "hash, active, created_at, "
                            "min_approvals, typename, json_data FROM tasks, n WHERE tasks.key = 'seed'";
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    if (rc != SQLITE_OK) {
        throw std::runtime_error("filling the table failed: " + message);
    }
}

// Fills the store of the server on `port` (database file `db_path`) so that
// the list of all tasks is at least `bytes` long.
inline void fill_task_table(std::uint16_t port, const std::string& db_path, std::size_t bytes) {
    const auto seed = create_seed(port, std::string(400, 'n'));
    copy_seed(db_path, bytes / (seed.size() + 1) + 1);
}

// Fills the store with `count` tasks of a usual size.
inline void fill_tasks(std::uint16_t port, const std::string& db_path, std::size_t count) {
    create_seed(port, "Abort stale task");
    copy_seed(db_path, count - 1);
}

} // namespace quorix::e2e
