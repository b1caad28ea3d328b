/*
 * Adapts one shared SQLite connection to the TaskStore interface. Each override forwards to the
 * matching free function from db/tasks.hpp, passing the held connection, so the class adds no
 * state or logic of its own. sqlite_store installs an optional wait observer on the connection
 * before wrapping it; this has to happen before the store reaches other threads.
 */
#include "db/sqlite_store.hpp"

#include <utility>

#include "db/sqlite.hpp"
#include "db/tasks.hpp"

namespace quorix::db {

namespace {

class SqliteStore final : public TaskStore {
public:
    explicit SqliteStore(SharedConnection connection) : conn_(std::move(connection)) {}

    StoreResult<std::int64_t> create_task(const TaskFields& fields) override {
        return db::create_task(conn_, fields);
    }
    StoreResult<bool> update_task(std::int64_t id, const TaskFields& fields) override {
        return db::update_task(conn_, id, fields);
    }
    StoreResult<bool> delete_task(std::int64_t id) override { return db::delete_task(conn_, id); }
    StoreResult<bool> deactivate_task(std::int64_t id) override { return db::deactivate_task(conn_, id); }
    StoreResult<void> get_all_tasks(std::optional<bool> active, const TextSink& out) override {
        return db::get_all_tasks(conn_, active, out);
    }
    StoreResult<bool> get_task_by_id(std::int64_t id, std::string& out) override {
        return db::get_task_by_id(conn_, id, out);
    }
    StoreResult<bool> get_task_by_key(std::string_view key, std::string& out) override {
        return db::get_task_by_key(conn_, key, out);
    }
    StoreResult<void> get_tasks_by_role(cli_common::models::Role role, std::optional<bool> active,
                                        const TextSink& out) override {
        return db::get_tasks_by_role(conn_, role, active, out);
    }

private:
    SharedConnection conn_;
};

} // namespace

SharedStore sqlite_store(SharedConnection connection, SharedWaitObserver waits) {
    // A null observer leaves whatever observer the connection already has in place rather than
    // clearing it.
    if (waits != nullptr) {
        connection->observe_waits(std::move(waits));
    }
    return std::make_shared<SqliteStore>(std::move(connection));
}

} // namespace quorix::db
