#include "db/pg_sql.hpp"

#include <string_view>

#include "db/task_columns.hpp"

namespace quorix::db {

namespace {

// A text built piece by piece; numbers in decimal.
class Text {
public:
    Text& operator<<(std::string_view piece) {
        text_.append(piece);
        return *this;
    }
    Text& operator<<(std::int64_t number) {
        text_.append(std::to_string(number));
        return *this;
    }
    // ", " before every piece but the first of a list.
    Text& separated(bool first) { return *this << (first ? "" : ", "); }
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

std::string_view name_of(ColumnValue value) {
    for (const TableColumn& column : table_columns) {
        if (column.value == value) {
            return column.name;
        }
    }
    return {};
}

// A unique column gets a hash exclusion constraint rather than a unique
// b-tree index: a b-tree entry holds at most about 2.7 kB, and a key is any
// text that fits a request body. The constraint's index bears the column's
// index name.
bool is_constraint(const TableIndex& index) {
    for (const TableColumn& column : table_columns) {
        if (column.name == index.column) {
            return column.unique;
        }
    }
    return false;
}

std::string schema_present() {
    Text text;
    text << "SELECT to_regclass('tasks') IS NOT NULL";
    for (const TableIndex& index : table_indexes) {
        text << " AND to_regclass('" << index.name << "') IS NOT NULL";
    }
    return text.take();
}

std::string create_schema() {
    Text text;
    text << "SELECT pg_advisory_xact_lock(" << schema_lock_key << ");\nCREATE TABLE IF NOT EXISTS tasks (";
    bool first = true;
    for (const TableColumn& column : table_columns) {
        text << (first ? "\n    " : ",\n    ") << column.name << " " << column.pg_type;
        if (!column.pg_constraints.empty()) {
            text << " " << column.pg_constraints;
        }
        first = false;
    }
    for (const TableIndex& index : table_indexes) {
        if (is_constraint(index)) {
            text << ",\n    CONSTRAINT " << index.name << " EXCLUDE USING hash (" << index.column
                 << " WITH =)";
        }
    }
    text << "\n)";
    for (const TableIndex& index : table_indexes) {
        if (!is_constraint(index)) {
            text << ";\nCREATE INDEX IF NOT EXISTS " << index.name << " ON tasks (" << index.column << ")";
        }
    }
    return text.take();
}

// The insert stores nothing when the key is taken, rather than let the
// constraint refuse the row: a refused row would have used up an id, which
// SQLite's store does not do. Only two inserts of one key at the same moment
// still reach the constraint.
std::string insert() {
    Text names;
    Text values;
    std::int64_t count = 0;
    std::int64_t key_parameter = 0;
    for (const TableColumn& column : table_columns) {
        if (!column.inserted()) {
            continue;
        }
        ++count;
        names.separated(count == 1) << column.name;
        values.separated(count == 1) << "$" << count;
        if (column.value == ColumnValue::key) {
            key_parameter = count;
        }
    }
    Text text;
    text << "INSERT INTO tasks (" << names.take() << ") SELECT " << values.take()
         << " WHERE NOT EXISTS (SELECT 1 FROM tasks WHERE " << name_of(ColumnValue::key) << " = $"
         << key_parameter << ") RETURNING " << name_of(ColumnValue::id);
    return text.take();
}

std::string update() {
    Text text;
    text << "UPDATE tasks SET ";
    std::int64_t count = 0;
    for (const TableColumn& column : table_columns) {
        if (column.updated()) {
            ++count;
            text.separated(count == 1) << column.name << " = $" << count;
        }
    }
    text << " WHERE " << name_of(ColumnValue::id) << " = $" << count + 1;
    return text.take();
}

// SELECT and the selected columns, then `rest`.
std::string select(std::string_view rest) {
    Text text;
    text << "SELECT ";
    bool first = true;
    for (const TableColumn& column : task_columns) {
        text.separated(first) << column.name;
        first = false;
    }
    text << " FROM tasks" << rest;
    return text.take();
}

PgSql generate() {
    const std::string id = std::string(name_of(ColumnValue::id));
    const std::string active = std::string(name_of(ColumnValue::active));
    const std::string role = std::string(name_of(ColumnValue::role));
    const std::string by_id = " WHERE " + id + " = $1";
    const std::string in_id_order = " ORDER BY " + id;

    PgSql sql;
    sql.schema_present = schema_present();
    sql.create_schema = create_schema();
    sql.insert = insert();
    sql.update = update();
    sql.remove = "DELETE FROM tasks" + by_id;
    sql.deactivate = "UPDATE tasks SET " + active + " = FALSE" + by_id;
    sql.select_all = select(in_id_order);
    sql.select_all_by_active = select(" WHERE " + active + " = $1" + in_id_order);
    sql.select_by_id = select(by_id);
    sql.select_by_key = select(" WHERE " + std::string(name_of(ColumnValue::key)) + " = $1");
    sql.select_by_role = select(" WHERE " + role + " = $1" + in_id_order);
    sql.select_by_role_active = select(" WHERE " + role + " = $1 AND " + active + " = $2" + in_id_order);

    const std::string identity = "pg_get_serial_sequence('tasks', '" + id + "')";
    sql.lock_for_copy = "LOCK TABLE tasks IN SHARE ROW EXCLUSIVE MODE";
    sql.holds_tasks = "SELECT EXISTS (SELECT 1 FROM tasks)";
    sql.identity_used = "SELECT pg_sequence_last_value(" + identity + ")";
    sql.set_identity = "SELECT setval(" + identity + ", $1)";
    Text columns;
    bool first = true;
    for (const TableColumn& column : table_columns) {
        columns.separated(first) << column.name;
        first = false;
    }
    sql.copy_tasks = "COPY tasks (" + columns.take() + ") FROM STDIN (FORMAT binary)";
    return sql;
}

} // namespace

const PgSql& pg_sql() {
    static const PgSql sql = generate();
    return sql;
}

} // namespace quorix::db
