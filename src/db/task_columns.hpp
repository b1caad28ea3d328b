#pragma once
// The columns that every read of a task selects, in SELECT order: what each
// must hold and under which member of Task it is answered. The SELECT texts
// (db/task_sql.hpp) and the row mapping (db/task_row.cpp) follow this table.

#include <array>
#include <cstdint>
#include <string_view>

namespace quorix::db {

enum class ColumnKind {
    integer,       // an INTEGER in [min, max], answered as a number
    flag,          // any INTEGER, answered as false for 0 and true otherwise
    text,          // TEXT, answered as a string
    optional_text, // TEXT, or NULL for an absent value
    role,          // TEXT holding a role's name, answered as the role
    task_type,     // TEXT holding a task type's JSON, answered as the task type
};

struct TaskColumn {
    std::string_view name; // in the table
    ColumnKind kind;
    std::int64_t min = 0; // integer only
    std::int64_t max = INT64_MAX;
    std::string_view member = {}; // the Task member when it is not `name`

    [[nodiscard]] constexpr std::string_view task_member() const { return member.empty() ? name : member; }
    // A role name or task-type JSON is read as text and then decoded.
    [[nodiscard]] constexpr bool decoded() const {
        return kind == ColumnKind::role || kind == ColumnKind::task_type;
    }
};

inline constexpr std::array<TaskColumn, 11> task_columns{{
    {.name = "id", .kind = ColumnKind::integer},
    {.name = "name", .kind = ColumnKind::text},
    {.name = "description", .kind = ColumnKind::optional_text},
    {.name = "role", .kind = ColumnKind::role},
    {.name = "key", .kind = ColumnKind::text},
    {.name = "address", .kind = ColumnKind::text},
    {.name = "hash", .kind = ColumnKind::text},
    {.name = "active", .kind = ColumnKind::flag},
    {.name = "created_at", .kind = ColumnKind::integer},
    {.name = "min_approvals", .kind = ColumnKind::integer, .max = UINT8_MAX},
    {.name = "json_data", .kind = ColumnKind::task_type, .member = "data"},
}};

} // namespace quorix::db
