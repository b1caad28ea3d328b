#pragma once
// The SQL texts of the SQLite store, one place for the store and for the
// benchmark's bare loops that measure the same statements without it. They
// are fixed texts; the checks below hold them to the column table.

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

// Compile-time checks of the texts above against the column table: a text
// is consumed from the front, piece by piece.
class SqlReader {
public:
    constexpr explicit SqlReader(std::string_view sql) : rest_(sql) {}

    constexpr bool take(std::string_view expected) {
        if (!rest_.starts_with(expected)) {
            return false;
        }
        rest_.remove_prefix(expected.size());
        return true;
    }
    // "?" and the decimal number.
    constexpr bool take_parameter(int number) {
        if (!take("?")) {
            return false;
        }
        char digits[4] = {};
        int count = 0;
        for (int n = number; n > 0; n /= 10) {
            digits[count++] = static_cast<char>('0' + n % 10);
        }
        while (count > 0) {
            if (!take(std::string_view(&digits[--count], 1))) {
                return false;
            }
        }
        return true;
    }
    [[nodiscard]] constexpr bool at_end() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

// Whether `sql` is "SELECT " and the names of task_columns joined by ", ",
// then " FROM tasks".
constexpr bool selects_task_columns(std::string_view sql) {
    SqlReader reader(sql);
    if (!reader.take("SELECT ")) {
        return false;
    }
    for (std::size_t i = 0; i < task_columns.size(); ++i) {
        if (!reader.take(i == 0 ? "" : ", ") || !reader.take(task_columns[i].name)) {
            return false;
        }
    }
    return reader.take(" FROM tasks") && reader.at_end();
}
static_assert(selects_task_columns(select_all_sql), "the SELECT list is not the column table");

// Whether the INSERT names the inserted columns in table order, the value of
// each column n being ?n (the order in which put_written_values binds).
constexpr bool inserts_written_columns(std::string_view sql) {
    SqlReader reader(sql);
    if (!reader.take("INSERT INTO tasks (")) {
        return false;
    }
    int count = 0;
    for (const TableColumn& column : table_columns) {
        if (column.inserted() && (!reader.take(count++ == 0 ? "" : ", ") || !reader.take(column.name))) {
            return false;
        }
    }
    if (!reader.take(") VALUES (")) {
        return false;
    }
    for (int n = 1; n <= count; ++n) {
        if (!reader.take(n == 1 ? "" : ", ") || !reader.take_parameter(n)) {
            return false;
        }
    }
    return reader.take(")") && reader.at_end();
}
static_assert(inserts_written_columns(insert_sql), "the INSERT is not the column table");

// Whether the UPDATE sets the updated columns in table order to ?1, ?2, ...
// and takes the id as the parameter after them.
constexpr bool updates_written_columns(std::string_view sql) {
    SqlReader reader(sql);
    if (!reader.take("UPDATE tasks SET ")) {
        return false;
    }
    int count = 0;
    for (const TableColumn& column : table_columns) {
        if (!column.updated()) {
            continue;
        }
        ++count;
        if (!reader.take(count == 1 ? "" : ", ") || !reader.take(column.name) || !reader.take(" = ") ||
            !reader.take_parameter(count)) {
            return false;
        }
    }
    return reader.take(" WHERE id = ") && reader.take_parameter(count + 1) && reader.at_end();
}
static_assert(updates_written_columns(update_sql), "the UPDATE is not the column table");

} // namespace quorix::db::task_sql
