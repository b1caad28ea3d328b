#pragma once
// The SQL texts of the task store, one place for the store and for the
// benchmark's bare loops that measure the same statements without it.

#include <cstddef>
#include <string_view>

#include "db/task_columns.hpp"

namespace quorix::db::task_sql {

inline constexpr const char* insert_sql =
    "INSERT INTO tasks (name, description, role, key, address, hash, active, created_at, min_approvals, "
    "typename, json_data) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
inline constexpr const char* update_sql =
    "UPDATE tasks SET name = ?1, description = ?2, role = ?3, key = ?4, "
    "address = ?5, hash = ?6, active = ?7, "
    "min_approvals = ?8, typename = ?9, json_data = ?10 WHERE id = ?11";
inline constexpr const char* delete_sql = "DELETE FROM tasks WHERE id = ?1";
inline constexpr const char* deactivate_sql = "UPDATE tasks SET active = 0 WHERE id = ?1";

// Every read selects the columns of task_columns, in order (checked below).
#define QUORIX_SELECT_TASKS                                                                                  \
    "SELECT id, name, description, role, key, address, hash, active, created_at, min_approvals, json_data "  \
    "FROM tasks"
inline constexpr const char* select_all_sql = QUORIX_SELECT_TASKS;
inline constexpr const char* select_all_by_active_sql = QUORIX_SELECT_TASKS " WHERE active = ?1";
inline constexpr const char* select_by_id_sql = QUORIX_SELECT_TASKS " WHERE id = ?1";
inline constexpr const char* select_by_key_sql = QUORIX_SELECT_TASKS " WHERE key = ?1";
inline constexpr const char* select_by_role_sql = QUORIX_SELECT_TASKS " WHERE role = ?1";
inline constexpr const char* select_by_role_active_sql =
    QUORIX_SELECT_TASKS " WHERE role = ?1 AND active = ?2";
#undef QUORIX_SELECT_TASKS

// Whether `sql` is "SELECT " and the names of task_columns joined by ", ",
// then " FROM tasks".
constexpr bool selects_task_columns(std::string_view sql) {
    if (!sql.starts_with("SELECT ")) {
        return false;
    }
    sql.remove_prefix(7);
    for (std::size_t i = 0; i < task_columns.size(); ++i) {
        const std::string_view separator = i == 0 ? "" : ", ";
        if (!sql.starts_with(separator) || !sql.substr(separator.size()).starts_with(task_columns[i].name)) {
            return false;
        }
        sql.remove_prefix(separator.size() + task_columns[i].name.size());
    }
    return sql == " FROM tasks";
}
static_assert(selects_task_columns(select_all_sql), "the SELECT list is not the column table");

} // namespace quorix::db::task_sql
