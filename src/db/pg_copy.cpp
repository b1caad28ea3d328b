#include "db/pg_copy.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <cli_common/json/utf8.hpp>

#include "db/pg_connection.hpp"
#include "db/pg_schema.hpp"
#include "db/pg_sql.hpp"
#include "db/pg_store.hpp"
#include "db/pg_url.hpp"
#include "db/sqlite.hpp"
#include "db/task_columns.hpp"

namespace quorix::db {

namespace {

using Failed = tl::unexpected<std::string>;

// Values that cannot be copied are listed up to this many, then counted.
constexpr std::size_t problems_listed = 10;
// The data goes to PostgreSQL in pieces of about this size.
constexpr std::size_t piece_size = std::size_t{64} * 1024;
// As long as the server's own wait for SQLite's lock.
constexpr int busy_timeout_ms = 5000;

// COPY's binary format: a signature, the flags and the length of a header
// extension (both zero), then each row as its number of fields and each
// field as its length and bytes (length -1: NULL), and -1 to end.
constexpr std::string_view copy_header{"PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0", 19};
constexpr std::string_view copy_trailer{"\377\377", 2};

void put_big_endian(std::string& out, std::uint32_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> static_cast<unsigned>(shift)) & 0xffU));
    }
}

// A row's values, bound as a statement's parameters would be, as a row of
// COPY's binary format.
void put_copy_row(std::string& out, const PgParams& params) {
    put_big_endian(out, static_cast<std::uint32_t>(params.count()), 2);
    for (int i = 0; i < params.count(); ++i) {
        const char* value = params.values()[i];
        if (value == nullptr) {
            put_big_endian(out, 0xffffffffU, 4);
            continue;
        }
        const auto length = static_cast<std::size_t>(params.lengths()[i]);
        put_big_endian(out, static_cast<std::uint32_t>(length), 4);
        out.append(value, length);
    }
}

// A row's values go through PgParams, as a statement's parameters would.
static_assert(table_columns.size() <= PgParams::capacity, "PgParams cannot hold a whole row");

constexpr int id_position = [] {
    for (std::size_t i = 0; i < table_columns.size(); ++i) {
        if (table_columns[i].value == ColumnValue::id) {
            return static_cast<int>(i);
        }
    }
    return -1;
}();
static_assert(id_position >= 0, "the table has no id column");

// Every column of the table, in table order, as stored.
std::string select_stored_rows() {
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < table_columns.size(); ++i) {
        sql.append(i == 0 ? "" : ", ").append(table_columns[i].name);
    }
    return sql.append(" FROM tasks ORDER BY ").append(table_columns[id_position].name);
}

// Binds the value stored in `column` (at `index` of the row) for
// PostgreSQL's column, or says why that column cannot hold it. A boolean
// is stored by SQLite as an integer, read as false for 0 and true for the
// rest, and copied so.
std::optional<std::string> bind_stored(const TableColumn& column, const Statement& row, int index,
                                       PgParams& params) {
    const int type = row.column_type(index);
    const std::string name(column.name);
    const auto other_class = [&] {
        return name + " holds a value of storage class " + SqliteRow(row).type_name(index) + ", which " +
               std::string(column.pg_type) + " cannot hold";
    };
    switch (column.kind) {
    case ColumnKind::integer:
    case ColumnKind::flag: {
        if (type != SQLITE_INTEGER) {
            return other_class();
        }
        const std::int64_t value = row.column_int64(index);
        if (column.kind == ColumnKind::flag) {
            params.flag(column, value != 0);
        } else if (pg_integer_fits(column, value)) {
            params.integer(column, value);
        } else {
            return name + " holds " + std::to_string(value) + ", beyond the range of " +
                   std::string(column.pg_type);
        }
        return std::nullopt;
    }
    case ColumnKind::optional_text:
    case ColumnKind::text:
    case ColumnKind::role:
    case ColumnKind::task_type: {
        if (type == SQLITE_NULL && column.kind == ColumnKind::optional_text) {
            params.null(column);
            return std::nullopt;
        }
        if (type != SQLITE_TEXT) {
            return other_class();
        }
        const std::string_view text = row.column_text(index);
        if (text.find('\0') != std::string_view::npos) {
            return name + " holds a NUL byte, which PostgreSQL's text cannot hold";
        }
        if (!cli_common::json::valid_utf8(text)) {
            return name + " holds bytes that are not UTF-8, which the database's text must be";
        }
        params.text(column, text);
        return std::nullopt;
    }
    }
    return other_class();
}

tl::expected<Database, std::string> open_read_only(const std::string& path) {
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &handle,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    Database database(handle);
    if (rc != SQLITE_OK) {
        return Failed("cannot open the SQLite file " + path + ": " + sqlite_failure(handle, rc).message);
    }
    sqlite3_extended_result_codes(handle, 1);
    sqlite3_busy_timeout(handle, busy_timeout_ms);
    return database;
}

// The largest id the file ever handed out, as AUTOINCREMENT keeps it: rows
// deleted since still count, so that their ids are never used again. 0
// when the file never held a task.
StoreResult<std::int64_t> largest_id_handed_out(sqlite3* handle) {
    auto statement = Statement::prepare(handle, "SELECT seq FROM sqlite_sequence WHERE name = 'tasks'");
    if (!statement) {
        return tl::unexpected(std::move(statement.error()));
    }
    auto row = statement->step();
    if (!row) {
        return tl::unexpected(std::move(row.error()));
    }
    if (!*row) {
        return 0;
    }
    if (statement->column_type(0) != SQLITE_INTEGER) {
        return tl::unexpected(InvalidColumnType{0, "seq", SqliteRow(*statement).type_name(0)});
    }
    return statement->column_int64(0);
}

// What the rows of the file have shown so far.
struct Scan {
    std::int64_t rows = 0;
    std::int64_t largest_id = 0;
    std::size_t problem_count = 0;
    std::vector<std::string> problems; // the first ones
    std::optional<StoreError> read_failure;
};

// The source of the COPY: the file's rows, each bound for its columns and
// written in COPY's binary format. Once a value cannot be copied, nothing
// more is written, the rest of the rows are only checked, and the COPY is
// abandoned at the end.
PgConnection::CopySource copy_source(Statement& rows, Scan& scan) {
    return [&rows, &scan, started = false](std::string& piece) mutable -> StoreResult<bool> {
        if (!started) {
            piece.append(copy_header);
            started = true;
        }
        while (piece.size() < piece_size) {
            auto stepped = rows.step();
            // The caller reports a failed read or the values refused; the
            // error returned only abandons the COPY.
            if (!stepped) {
                scan.read_failure = std::move(stepped.error());
                return tl::unexpected(ConversionFailure{-1, "the file could not be read"});
            }
            if (!*stepped) {
                if (scan.problem_count > 0) {
                    return tl::unexpected(ConversionFailure{-1, "values that cannot be copied"});
                }
                piece.append(copy_trailer);
                return false;
            }
            const std::int64_t id = rows.column_int64(id_position);
            scan.largest_id = scan.rows == 0 ? id : std::max(scan.largest_id, id);
            ++scan.rows;
            PgParams params;
            for (std::size_t i = 0; i < table_columns.size(); ++i) {
                auto problem = bind_stored(table_columns[i], rows, static_cast<int>(i), params);
                if (problem) {
                    if (scan.problems.size() < problems_listed) {
                        scan.problems.push_back("task " + std::to_string(id) + ": " + *problem);
                    }
                    ++scan.problem_count;
                }
            }
            if (scan.problem_count == 0) {
                put_copy_row(piece, params);
            }
        }
        return true;
    };
}

std::string refusal(const Scan& scan) {
    std::string text = std::to_string(scan.problem_count) +
                       (scan.problem_count == 1 ? " stored value" : " stored values") +
                       " cannot be copied; nothing was copied (change or delete these tasks in the "
                       "SQLite file first):";
    for (const std::string& problem : scan.problems) {
        text += "\n  " + problem;
    }
    if (scan.problem_count > scan.problems.size()) {
        text += "\n  and " + std::to_string(scan.problem_count - scan.problems.size()) + " more";
    }
    return text;
}

// Runs a statement of one row and one column, an integer or a boolean; the
// value, or none for NULL or no row.
StoreResult<std::optional<std::int64_t>> query_value(PgConnection& conn, const std::string& sql,
                                                     const PgParams& params, PgClock::time_point deadline) {
    std::optional<std::int64_t> value;
    auto ran = conn.run(sql.c_str(), params, deadline, false, [&](const PGresult& result) {
        if (PQntuples(&result) == 1 && PQgetisnull(&result, 0, 0) == 0) {
            value = PgRow(&result, 0).integer(0);
        }
        return StoreResult<void>();
    });
    if (!ran) {
        return tl::unexpected(std::move(ran.error()));
    }
    return value;
}

// The SQLite file, read in one transaction: what the copy takes is one
// state of it, and the largest id handed out belongs to that state.
struct SourceFile {
    Database file;
    std::int64_t handed_out = 0;
    Statement rows; // every row, in id order
};

Failed read_failed(const std::string& path, const StoreError& error) {
    return Failed("reading the SQLite file " + path + ": " + error.message_text() + "; nothing was copied");
}

tl::expected<SourceFile, std::string> read_source(const std::string& path) {
    auto file = open_read_only(path);
    if (!file) {
        return Failed(std::move(file.error()));
    }
    if (auto begun = execute_batch(file->get(), "BEGIN"); !begun) {
        return read_failed(path, begun.error());
    }
    const auto handed_out = largest_id_handed_out(file->get());
    if (!handed_out) {
        return read_failed(path, handed_out.error());
    }
    static const std::string select_rows = select_stored_rows();
    auto rows = Statement::prepare(file->get(), select_rows.c_str());
    if (!rows) {
        return read_failed(path, rows.error());
    }
    return SourceFile{std::move(*file), *handed_out, std::move(*rows)};
}

// The database the copy goes into, over one connection, shown with its
// password masked; no wait on it lasts longer than `timeout`.
struct Destination {
    std::string shown;
    std::unique_ptr<PgConnection> conn;
    std::chrono::milliseconds timeout;

    [[nodiscard]] PgClock::time_point deadline() const { return PgClock::now() + timeout; }
    [[nodiscard]] Failed failed(const StoreError& error) const {
        return Failed(shown + ": " + error.to_string() + "; nothing was copied");
    }
};

tl::expected<Destination, std::string> open_destination(std::string_view url_text) {
    auto url = parse_pg_url(url_text);
    if (!url) {
        return Failed("QUORIX_DATABASE_URL: " + url.error());
    }
    // Each statement of the copy runs once: quorix_prepared_statements would
    // only add a round trip to each, so the copy sends them unnamed.
    auto target =
        std::make_shared<const PgTarget>(PgTarget{url->conninfo, url->redactor, !url->connect_timeout});
    auto opened = PgConnection::open(target);
    if (!opened) {
        return Failed("cannot connect to " + url->shown + ": " + opened.error());
    }
    return Destination{url->shown, std::move(*opened), url->query_timeout.value_or(default_query_timeout)};
}

// Opens the copy's transaction: the table made when missing, then held
// against other writers until the copy commits, so that it is empty when the
// copy starts and stays the copy's alone until then. The largest id the
// database's identity handed out before (0: none).
tl::expected<std::int64_t, std::string> take_empty_table(const Destination& to) {
    PgConnection& conn = *to.conn;
    if (auto begun = conn.run_batch("BEGIN", to.deadline()); !begun) {
        return to.failed(begun.error());
    }
    if (auto schema = ensure_pg_schema(conn, to.deadline()); !schema) {
        return to.failed(schema.error());
    }
    if (auto locked = conn.run_batch(pg_sql().lock_for_copy.c_str(), to.deadline()); !locked) {
        return to.failed(locked.error());
    }
    const auto holds_tasks = query_value(conn, pg_sql().holds_tasks, PgParams(), to.deadline());
    if (!holds_tasks) {
        return to.failed(holds_tasks.error());
    }
    if (holds_tasks->value_or(0) != 0) {
        return Failed(to.shown + " already holds tasks: the copy goes into a database without any; nothing "
                                 "was copied");
    }
    const auto identity_used = query_value(conn, pg_sql().identity_used, PgParams(), to.deadline());
    if (!identity_used) {
        return to.failed(identity_used.error());
    }
    return identity_used->value_or(0);
}

// Why the COPY failed: values that cannot be copied, a failed read of the
// file, or the database's error.
Failed copy_failure(const Scan& scan, const std::string& path, const Destination& to,
                    const StoreError& error) {
    if (scan.problem_count > 0) {
        return Failed(refusal(scan));
    }
    if (scan.read_failure) {
        return read_failed(path, *scan.read_failure);
    }
    return to.failed(error);
}

// Sets the identity to `used` when it is behind, then commits.
tl::expected<void, std::string> commit(const Destination& to, std::int64_t used, std::int64_t identity_used) {
    if (used > identity_used) {
        PgParams params;
        params.int8(used);
        if (auto set = query_value(*to.conn, pg_sql().set_identity, params, to.deadline()); !set) {
            return to.failed(set.error());
        }
    }
    if (auto committed = to.conn->run_batch("COMMIT", to.deadline()); !committed) {
        if (committed.error().as<PostgresUnavailable>() != nullptr) {
            return Failed(to.shown + ": the commit was not confirmed (" + committed.error().to_string() +
                          "); look whether the tasks are there before copying again");
        }
        return to.failed(committed.error());
    }
    return {};
}

} // namespace

tl::expected<PgCopyDone, std::string> copy_sqlite_to_postgres(const std::string& sqlite_path,
                                                              std::string_view url_text) {
    auto source = read_source(sqlite_path);
    if (!source) {
        return Failed(std::move(source.error()));
    }
    auto to = open_destination(url_text);
    if (!to) {
        return Failed(std::move(to.error()));
    }
    auto identity_used = take_empty_table(*to);
    if (!identity_used) {
        return Failed(std::move(identity_used.error()));
    }
    Scan scan;
    if (auto copied =
            to->conn->copy_in(pg_sql().copy_tasks.c_str(), copy_source(source->rows, scan), to->timeout);
        !copied) {
        return copy_failure(scan, sqlite_path, *to, copied.error());
    }
    // Past every id used: the file's (its rows' and those it handed out and
    // has since deleted) and any the database's identity handed out before.
    const std::int64_t used =
        std::max({source->handed_out, scan.rows > 0 ? scan.largest_id : 0, *identity_used});
    if (auto committed = commit(*to, used, *identity_used); !committed) {
        return Failed(std::move(committed.error()));
    }
    PgCopyDone done;
    done.tasks = scan.rows;
    if (used < INT64_MAX) {
        done.next_id = used + 1;
    }
    done.shown_url = to->shown;
    return done;
}

} // namespace quorix::db
