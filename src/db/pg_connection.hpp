#pragma once
// A thin RAII layer over libpq: results, one connection, the parameters of a
// statement and a row read as the row mapping reads rows. Statements go out
// unnamed with their parameters (PQsendQueryParams), so nothing outlives a
// call on the server side and a pooler in transaction mode can sit between;
// with the URL's quorix_prepared_statements, each connection prepares each
// statement text once instead, which spares the database its parse and plan
// on every call, and keeps what it prepared for as long as it lives.
// A call never waits past its deadline: the socket is non-blocking and every
// wait is a poll with what is left of the time.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <libpq-fe.h>
#include <tl/expected.hpp>

#include "db/pg_hosts.hpp"
#include "db/pg_url.hpp"
#include "db/store_error.hpp"
#include "db/task_columns.hpp"
#include "db/task_row.hpp"

namespace quorix::db {

using PgClock = std::chrono::steady_clock;

struct PgResultFree {
    void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, PgResultFree>;

// Where and how connections are opened: the URL's text for libpq, the
// redactor of its password, what start-up added and the servers it lists.
struct PgTarget {
    std::string conninfo;
    Redactor redactor;
    bool default_connect_timeout = true; // when the URL sets none
    bool prepared_statements = false;    // quorix_prepared_statements
    PgHosts hosts = PgHosts::of(conninfo);
};

// The connect timeout used when the URL sets none, in seconds (libpq's unit).
inline constexpr int default_connect_timeout_s = 5;

// The SQLSTATE of a write refused by a read-only session, such as a standby's.
inline constexpr std::string_view read_only_sqlstate = "25006";

// Whether an error's SQLSTATE says that the session lost its server: a
// connection failure (class 08), or the server shutting down or not taking
// connections yet (57P01 to 57P03), as a pooler in front reports it.
bool server_lost(std::string_view sqlstate);

// Up to `capacity` parameters (a whole row), sent in binary: a text as its
// bytes (an embedded NUL included, which PostgreSQL refuses rather than
// cutting the text short), integers in network byte order, a boolean as one
// byte.
class PgParams {
public:
    static constexpr std::size_t capacity = 12;

    void text(std::string_view value);
    void null(Oid type);
    void int8(std::int64_t value);
    void int4(std::int32_t value);
    void boolean(bool value);

    // The binders of put_written_values (db/task_values.hpp): each value in
    // the type of its column.
    void text(const TableColumn&, std::string_view value) { text(value); }
    void null(const TableColumn& column);
    void integer(const TableColumn& column, std::int64_t value);
    void flag(const TableColumn&, bool value) { boolean(value); }

    [[nodiscard]] int count() const noexcept { return count_; }
    [[nodiscard]] const Oid* types() const noexcept { return types_.data(); }
    [[nodiscard]] const char* const* values() const noexcept { return values_.data(); }
    [[nodiscard]] const int* lengths() const noexcept { return lengths_.data(); }
    [[nodiscard]] const int* formats() const noexcept { return formats_.data(); }

private:
    char* scratch(std::size_t size);
    void put(Oid type, const char* value, int length);

    std::array<Oid, capacity> types_{};
    std::array<const char*, capacity> values_{};
    std::array<int, capacity> lengths_{};
    std::array<int, capacity> formats_{};
    std::array<char, capacity * 8> scratch_{};
    std::size_t scratch_used_ = 0;
    int count_ = 0;
};

// The type a column is bound and read as, from its PostgreSQL declaration.
Oid pg_type_oid(const TableColumn& column);
// Whether the integer column's type holds `value`.
bool pg_integer_fits(const TableColumn& column, std::int64_t value);

// One row of a binary result, read as the row mapping reads rows
// (db/task_row.hpp).
class PgRow {
public:
    PgRow(const PGresult* result, int row) noexcept : result_(result), row_(row) {}

    [[nodiscard]] StoredType type(int column) const noexcept;
    [[nodiscard]] std::int64_t integer(int column) const noexcept;
    [[nodiscard]] std::string_view text(int column) const noexcept;
    // "Null", or PostgreSQL's name of the column's type.
    [[nodiscard]] std::string type_name(int column) const;
    [[nodiscard]] std::string_view column_name(int column) const noexcept;

private:
    const PGresult* result_;
    int row_;
};

// One open connection, closed when it goes.
class PgConnection {
public:
    // Opens a connection to `target`, trying its servers from the one
    // numbered `first_host` on and waiting at most its connect timeout for
    // each address tried; the error is redacted.
    static tl::expected<std::unique_ptr<PgConnection>, std::string>
    open(std::shared_ptr<const PgTarget> target, std::size_t first_host = 0);

    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;
    ~PgConnection();

    // Looks at the socket without waiting: a connection that the server has
    // closed (or ended with an error) while idle is not usable.
    [[nodiscard]] bool usable();
    // Whether a call found the connection broken, left it in an unknown
    // state or got an error that ends its use (the session ended, cannot
    // write, or lost its server behind a pooler); such a connection is
    // closed rather than used again.
    [[nodiscard]] bool broken() const noexcept;
    // Which of the target's servers took the connection.
    [[nodiscard]] std::size_t host_index() const noexcept { return host_index_; }
    // Whether a call waited out its deadline with no answer from the server:
    // one that stopped answering looks alive from here until a call waits on it.
    [[nodiscard]] bool went_silent() const noexcept { return went_silent_; }

    // Hands the results of one statement to `on_result` as they come, then
    // waits for the connection to be ready again. `single_row` hands a
    // query's rows one by one. A failure from `on_result` ends the handing
    // but the statement's results are still read to their end. Fails with a
    // PostgresFailure for an error the server answered, PostgresUnavailable
    // when the connection breaks or `deadline` passes. With the target's
    // prepared statements, a text the connection has not prepared yet is
    // prepared first, within the same deadline and failing alike, and the
    // answers are those of the statement sent unnamed.
    using ResultHandler = std::function<StoreResult<void>(const PGresult& result)>;
    StoreResult<void> run(const char* sql, const PgParams& params, PgClock::time_point deadline,
                          bool single_row, const ResultHandler& on_result);
    // The same for a text of several statements without parameters, run as
    // one transaction.
    StoreResult<void> run_batch(const char* sql, PgClock::time_point deadline);

    // Hands `source` a piece to fill with the data of a COPY ... FROM STDIN:
    // true when the piece is to be sent and more follow, false when it is the
    // last, an error to abandon the COPY (which then fails with that error).
    using CopySource = std::function<StoreResult<bool>(std::string& piece)>;
    // Runs the COPY `sql` with the data from `source`. No wait for the
    // database (for it to take a piece, or to answer) lasts longer than
    // `patience`, however long the whole copy takes.
    StoreResult<void> copy_in(const char* sql, const CopySource& source, std::chrono::milliseconds patience);

private:
    PgConnection(PGconn* conn, std::shared_ptr<const PgTarget> target) noexcept
        : conn_(conn), target_(std::move(target)) {}
    StoreResult<void> finish(bool sent, PgClock::time_point deadline, const ResultHandler& on_result);
    // The name `sql` is prepared under on this connection, prepared now
    // when it is not yet.
    StoreResult<const std::string*> prepared(const char* sql, const PgParams& params,
                                             PgClock::time_point deadline);
    // Waits for `events` on the socket until `deadline`, then reads what the
    // server has sent.
    StoreResult<void> await_input(short events, PgClock::time_point deadline);
    // Sends what libpq holds.
    StoreResult<void> flush(PgClock::time_point deadline);
    // The next result of the statement, or null after the last.
    StoreResult<PgResult> next_result(PgClock::time_point deadline);
    // A deadline passed: the statement is cancelled and the connection given up.
    StoreError timed_out();
    // An error the server answered; one that ends the connection's use
    // leaves it broken.
    [[nodiscard]] StoreError answered_failure(const PGresult& result);
    // The steps of copy_in, none of whose waits lasts longer than `patience`:
    // the COPY started; a piece of its data put (false when the COPY has
    // ended); the end put and the answer read.
    StoreResult<void> start_copy(const char* sql, std::chrono::milliseconds patience);
    StoreResult<bool> put_copy_piece(const std::string& piece, std::chrono::milliseconds patience);
    StoreResult<void> end_copy(std::optional<StoreError> abandoned, std::chrono::milliseconds patience);
    // Calls `queue` (a put of libpq's COPY) until libpq takes what it is
    // given, sending what it holds meanwhile; what `queue` answered last.
    StoreResult<int> queue_copy(const std::function<int()>& queue, std::chrono::milliseconds patience);
    // What libpq says of the connection's last failure, redacted.
    [[nodiscard]] std::string last_error() const;
    [[nodiscard]] StoreError unavailable(std::string message);

    PGconn* conn_;
    std::shared_ptr<const PgTarget> target_;
    bool broken_ = false;
    bool went_silent_ = false;
    std::size_t host_index_ = 0;

    // Heterogeneous lookup, so that finding a text does not copy it.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>()(text);
        }
    };
    // The statement texts prepared on this connection and their names; the
    // server's side goes with the session, so this goes with the connection.
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> prepared_;
    std::size_t names_used_ = 0;
};

} // namespace quorix::db
