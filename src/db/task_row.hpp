#pragma once
// Answering one row of the task SELECTs as the JSON form of a Task.

#include <string>

#include "db/sqlite.hpp"
#include "db/store_error.hpp"

namespace quorix::db {

// Whether an unreadable stored role is reported on standard error before the
// mapping fails (the single-row lookups do; the lists do not).
enum class RoleDiagnostic { silent, report };

// Appends the current row of a statement that selects task_columns to `out`,
// as the JSON that cli_common's write_json gives for the Task it holds. The
// columns are checked in a fixed order and the first that fails decides the
// error: first the storage class of the texts that are decoded (role, then
// json_data), then every column in SELECT order, a decoded text decoded in
// its place. On failure `out` may hold a partial text.
StoreResult<void> write_task_row_json(const Statement& row, RoleDiagnostic diagnostic, std::string& out);

} // namespace quorix::db
