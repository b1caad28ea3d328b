#pragma once
// Answering one row of the task SELECTs as the JSON form of a Task, for
// either store's rows.

#include <cstdint>
#include <string>
#include <string_view>

#include "db/store_error.hpp"

namespace quorix::db {

// The type of one value of a row, as far as the mapping tells them apart.
enum class StoredType : std::uint8_t { null, integer, boolean, text, other };

// A row reader, one per store (SqliteRow in db/sqlite.hpp, PgRow in
// db/pg_connection.hpp), offers, for a column's position in the SELECT:
//   StoredType type(int) const;
//   std::int64_t integer(int) const;         // an integer, or a boolean as 0 or 1
//   std::string_view text(int) const;        // valid while the row is
//   std::string type_name(int) const;        // the stored type, for errors
//   std::string_view column_name(int) const;

// Whether an unreadable stored role is reported on standard error before the
// mapping fails (the single-row lookups do; the lists do not).
enum class RoleDiagnostic : std::uint8_t { silent, report };

// Appends the row, which selects task_columns, to `out` as the JSON that
// cli_common's write_json gives for the Task it holds. The columns are
// checked in a fixed order and the first that fails decides the error: first
// the type of the texts that are decoded (role, then json_data), then every
// column in SELECT order, a decoded text decoded in its place. On failure
// `out` may hold a partial text.
template <typename Row>
StoreResult<void> write_task_row_json(const Row& row, RoleDiagnostic diagnostic, std::string& out);

} // namespace quorix::db
