#include "db/tasks.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/sqlite.hpp"
#include "db/task_row.hpp"
#include "db/task_sql.hpp"
#include "db/task_values.hpp"

namespace quorix::db {

namespace {

using cli_common::models::Role;

using namespace task_sql;

// Binds the values of a write as parameters ?1, ?2, ... in the order they
// come (the order the fixed texts are checked against).
class Parameters {
public:
    explicit Parameters(Statement& stmt) : stmt_(stmt) {}

    void text(const TableColumn&, std::string_view value) { stmt_.bind(next_++, value); }
    void null(const TableColumn&) { stmt_.bind_null(next_++); }
    void integer(const TableColumn&, std::int64_t value) { stmt_.bind(next_++, value); }
    void flag(const TableColumn&, bool value) { stmt_.bind(next_++, as_flag(value)); }
    [[nodiscard]] int next() const { return next_; }

private:
    static std::int64_t as_flag(bool value) { return value ? 1 : 0; }
    Statement& stmt_;
    int next_ = 1;
};

// Runs a write statement to its end and tells whether it changed a row.
StoreResult<bool> run_write(sqlite3* db, Statement& stmt) {
    auto done = stmt.step();
    if (!done) {
        return tl::unexpected(std::move(done.error()));
    }
    return sqlite3_changes64(db) > 0;
}

// Takes the connection's lock, prepares `sql` under it, binds its parameters
// with `bind` and hands the statement to `run`. The statement is finalised
// before the lock is released, on every exit.
template <class Bind, class Run>
auto under_lock(const SharedConnection& conn, const char* sql, Bind&& bind, Run&& run)
    -> decltype(run(std::declval<sqlite3*>(), std::declval<Statement&>())) {
    auto guard = conn->lock();
    auto stmt = Statement::prepare(guard.handle(), sql);
    if (!stmt) {
        return tl::unexpected(std::move(stmt.error()));
    }
    bind(*stmt);
    return run(guard.handle(), *stmt);
}

auto bind_id(std::int64_t id) {
    return [id](Statement& stmt) { stmt.bind(1, id); };
}

// The optional `active` filter of the lists, as parameter `index`, compared
// as the integer 1 or 0.
void bind_active(Statement& stmt, int index, std::optional<bool> active) {
    if (active) {
        stmt.bind(index, std::int64_t{*active ? 1 : 0});
    }
}

StoreResult<bool> write_by_id(const SharedConnection& conn, const char* sql, std::int64_t id) {
    return under_lock(conn, sql, bind_id(id), run_write);
}

// The runs of the reads: every row into a JSON array, the first failure ending
// the list; or the first row alone (id is the key and key is unique, so at
// most one can match). A list's row is written into a text of its own, which
// keeps its room from row to row, and handed out from there.
StoreResult<void> write_list(Statement& stmt, const TextSink& out) {
    std::string piece = "[";
    for (bool first_row = true;; first_row = false) {
        auto row = stmt.step();
        if (!row) {
            return tl::unexpected(std::move(row.error()));
        }
        if (!*row) {
            piece.push_back(']');
            out(piece);
            return {};
        }
        if (!first_row) {
            piece.push_back(',');
        }
        if (auto written = write_task_row_json(SqliteRow(stmt), RoleDiagnostic::silent, piece); !written) {
            return written;
        }
        out(piece);
        piece.clear();
    }
}

StoreResult<bool> write_first(Statement& stmt, std::string& out) {
    auto row = stmt.step();
    if (!row) {
        return tl::unexpected(std::move(row.error()));
    }
    if (!*row) {
        return false;
    }
    if (auto written = write_task_row_json(SqliteRow(stmt), RoleDiagnostic::report, out); !written) {
        return tl::unexpected(std::move(written.error()));
    }
    return true;
}

} // namespace

StoreResult<std::int64_t> create_task(const SharedConnection& conn, const TaskFields& fields) {
    auto guard = conn->lock();
    const auto created_at = creation_time();
    if (!created_at) {
        return tl::unexpected(created_at.error());
    }
    const DerivedValues derived = derive(fields);

    auto stmt = Statement::prepare(guard.handle(), insert_sql);
    if (!stmt) {
        return tl::unexpected(std::move(stmt.error()));
    }
    Parameters parameters(*stmt);
    put_written_values(parameters, Write::insert, fields, derived, *created_at);
    if (auto done = stmt->step(); !done) {
        return tl::unexpected(std::move(done.error()));
    }
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(guard.handle()));
}

StoreResult<bool> update_task(const SharedConnection& conn, std::int64_t id, const TaskFields& fields) {
    auto guard = conn->lock();
    const DerivedValues derived = derive(fields);

    auto stmt = Statement::prepare(guard.handle(), update_sql);
    if (!stmt) {
        return tl::unexpected(std::move(stmt.error()));
    }
    Parameters parameters(*stmt);
    put_written_values(parameters, Write::update, fields, derived);
    stmt->bind(parameters.next(), id);
    return run_write(guard.handle(), *stmt);
}

StoreResult<bool> delete_task(const SharedConnection& conn, std::int64_t id) {
    return write_by_id(conn, delete_sql, id);
}

StoreResult<bool> deactivate_task(const SharedConnection& conn, std::int64_t id) {
    return write_by_id(conn, deactivate_sql, id);
}

StoreResult<void> get_all_tasks(const SharedConnection& conn, std::optional<bool> active,
                                const TextSink& out) {
    return under_lock(
        conn, active ? select_all_by_active_sql : select_all_sql,
        [active](Statement& stmt) { bind_active(stmt, 1, active); },
        [&out](sqlite3*, Statement& stmt) { return write_list(stmt, out); });
}

StoreResult<bool> get_task_by_id(const SharedConnection& conn, std::int64_t id, std::string& out) {
    return under_lock(conn, select_by_id_sql, bind_id(id),
                      [&out](sqlite3*, Statement& stmt) { return write_first(stmt, out); });
}

StoreResult<bool> get_task_by_key(const SharedConnection& conn, std::string_view key, std::string& out) {
    return under_lock(
        conn, select_by_key_sql, [key](Statement& stmt) { stmt.bind(1, key); },
        [&out](sqlite3*, Statement& stmt) { return write_first(stmt, out); });
}

StoreResult<void> get_tasks_by_role(const SharedConnection& conn, Role role, std::optional<bool> active,
                                    const TextSink& out) {
    return under_lock(
        conn, active ? select_by_role_active_sql : select_by_role_sql,
        [role, active](Statement& stmt) {
            stmt.bind(1, role.as_str());
            bind_active(stmt, 2, active);
        },
        [&out](sqlite3*, Statement& stmt) { return write_list(stmt, out); });
}

} // namespace quorix::db
