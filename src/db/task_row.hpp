#pragma once
// Turning one row of the task SELECTs into a Task.

#include <string>

#include <cli_common/models/task.hpp>

#include "db/sqlite.hpp"
#include "db/store_error.hpp"

namespace quorix::db {

// Whether an unreadable stored role is reported on standard error before the
// mapping fails (the single-row lookups do; the lists do not).
enum class RoleDiagnostic { silent, report };

// Maps the current row of a statement whose columns are, in order: id, name,
// description, role, key, address, hash, active, created_at, min_approvals,
// json_data. Columns are read and checked in a fixed order, and the first one
// that fails decides the error.
StoreResult<cli_common::models::Task> map_task_row(const Statement& row, RoleDiagnostic diagnostic);

// The same mapping with the same checks and errors, but the task goes
// straight into `out` as the JSON that write_json gives for the mapped Task,
// without building the Task's strings first. On failure `out` may hold a
// partial text.
StoreResult<void> write_task_row_json(const Statement& row, RoleDiagnostic diagnostic, std::string& out);

} // namespace quorix::db
