#pragma once
// The SQL texts of the task store, one place for the store and for the
// benchmark's bare loops that measure the same statements without it.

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
inline constexpr const char* select_all_sql =
    "SELECT id, name, description, role, key, address, hash, active, "
    "created_at, min_approvals, json_data FROM tasks";
inline constexpr const char* select_all_by_active_sql =
    "SELECT id, name, description, role, key, address, hash, "
    "active, created_at, min_approvals, json_data FROM tasks "
    "WHERE active = ?1";
inline constexpr const char* select_by_id_sql =
    "SELECT id, name, description, role, key, address, hash, active, "
    "created_at, min_approvals, json_data FROM tasks WHERE id = ?1";
inline constexpr const char* select_by_key_sql =
    "SELECT id, name, description, role, key, address, hash, active, "
    "created_at, min_approvals, json_data FROM tasks WHERE key = ?1";
inline constexpr const char* select_by_role_sql =
    "SELECT id, name, description, role, key, address, hash, active, "
    "created_at, min_approvals, json_data FROM tasks WHERE role = ?1";
inline constexpr const char* select_by_role_active_sql =
    "SELECT id, name, description, role, key, address, hash, active, created_at, min_approvals, json_data "
    "FROM tasks WHERE role = ?1 AND active = ?2";

} // namespace quorix::db::task_sql
