#pragma once
// The task store as the endpoints see it: the eight operations on the tasks
// table, whichever database holds it. The server opens one store at start-up
// (SQLite's, or PostgreSQL's when QUORIX_DATABASE_URL is set) and hands it to
// every request.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <cli_common/models/role.hpp>
#include <cli_common/models/task_type.hpp>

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

// Takes a list's JSON as it is written, piece by piece, in order.
using TextSink = std::function<void(std::string_view piece)>;

// Every operation may be called from several threads at once; each is one
// statement on the table, atomic with respect to the others. A failure is
// the store's error value; "not found" is a result, never an error.
class TaskStore {
public:
    TaskStore() = default;
    TaskStore(const TaskStore&) = delete;
    TaskStore& operator=(const TaskStore&) = delete;
    virtual ~TaskStore() = default;

    // The new row's id.
    virtual StoreResult<std::int64_t> create_task(const TaskFields& fields) = 0;
    // Whether a row with that id was found (and rewritten, deleted or
    // deactivated).
    virtual StoreResult<bool> update_task(std::int64_t id, const TaskFields& fields) = 0;
    virtual StoreResult<bool> delete_task(std::int64_t id) = 0;
    virtual StoreResult<bool> deactivate_task(std::int64_t id) = 0;

    // The four reads answer with the tasks' JSON, which is what the
    // endpoints send: exactly what cli_common's write_json gives for the Task
    // records they find, written straight from the rows, lists in ascending
    // id. A lookup appends its one task to `out`; it returns false when no
    // row matches and then appends nothing. A list hands its JSON array to
    // `out` row by row, so that a long list is never held twice. On failure
    // what was written may be a partial text.
    virtual StoreResult<void> get_all_tasks(std::optional<bool> active, const TextSink& out) = 0;
    virtual StoreResult<bool> get_task_by_id(std::int64_t id, std::string& out) = 0;
    virtual StoreResult<bool> get_task_by_key(std::string_view key, std::string& out) = 0;
    virtual StoreResult<void> get_tasks_by_role(cli_common::models::Role role, std::optional<bool> active,
                                                const TextSink& out) = 0;
};

// Shared by the application and every request in flight.
using SharedStore = std::shared_ptr<TaskStore>;

} // namespace quorix::db
