#pragma once
// Every operation on the tasks table. Each takes the connection's lock for its
// whole body and prepares its one statement anew.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <cli_common/models/role.hpp>
#include <cli_common/models/task_type.hpp>

#include "db/connection.hpp"
#include "db/store_error.hpp"

namespace quorix::db {

// The values of a task as the two write operations take them. It refers to
// values the caller owns for the duration of the call.
struct TaskFields {
    std::string_view name;
    std::optional<std::string_view> description;
    cli_common::models::Role role;
    std::string_view key;
    std::string_view address;
    std::string_view hash;
    bool active = true;
    std::uint8_t min_approvals = 1;
    const cli_common::models::TaskType& data;
};

StoreResult<std::int64_t> create_task(const SharedConnection& conn, const TaskFields& fields);
StoreResult<bool> update_task(const SharedConnection& conn, std::int64_t id, const TaskFields& fields);
StoreResult<bool> delete_task(const SharedConnection& conn, std::int64_t id);
StoreResult<bool> deactivate_task(const SharedConnection& conn, std::int64_t id);

// Takes a list's JSON as it is written, piece by piece, in order.
using TextSink = std::function<void(std::string_view piece)>;

// The four reads answer with the tasks' JSON, which is what the endpoints
// send: exactly what cli_common's write_json gives for the Task records they
// find, written straight from the rows without building the records. A lookup
// appends its one task to `out`; it returns false when no row matches and
// then appends nothing. A list hands its JSON array to `out` row by row, so
// that a long list is never held twice. On failure what was written may be a
// partial text.
StoreResult<void> get_all_tasks(const SharedConnection& conn, std::optional<bool> active,
                                const TextSink& out);
StoreResult<bool> get_task_by_id(const SharedConnection& conn, std::int64_t id, std::string& out);
StoreResult<bool> get_task_by_key(const SharedConnection& conn, std::string_view key, std::string& out);
StoreResult<void> get_tasks_by_role(const SharedConnection& conn, cli_common::models::Role role,
                                    std::optional<bool> active, const TextSink& out);

} // namespace quorix::db
