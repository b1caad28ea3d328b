#pragma once
// The SQLite store's operations on the tasks table, on the shared connection
// (db/sqlite_store.hpp puts them behind the TaskStore interface). Each takes
// the connection's lock for its whole body and prepares its one statement
// anew; TaskStore (db/task_store.hpp) says what each answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <cli_common/models/role.hpp>

#include "db/connection.hpp"
#include "db/store_error.hpp"
#include "db/task_store.hpp"

namespace quorix::db {

StoreResult<std::int64_t> create_task(const SharedConnection& conn, const TaskFields& fields);
StoreResult<bool> update_task(const SharedConnection& conn, std::int64_t id, const TaskFields& fields);
StoreResult<bool> delete_task(const SharedConnection& conn, std::int64_t id);
StoreResult<bool> deactivate_task(const SharedConnection& conn, std::int64_t id);

StoreResult<void> get_all_tasks(const SharedConnection& conn, std::optional<bool> active,
                                const TextSink& out);
StoreResult<bool> get_task_by_id(const SharedConnection& conn, std::int64_t id, std::string& out);
StoreResult<bool> get_task_by_key(const SharedConnection& conn, std::string_view key, std::string& out);
StoreResult<void> get_tasks_by_role(const SharedConnection& conn, cli_common::models::Role role,
                                    std::optional<bool> active, const TextSink& out);

} // namespace quorix::db
