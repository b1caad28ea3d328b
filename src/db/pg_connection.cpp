#include "db/pg_connection.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <poll.h>

#include "db/task_row_json.hpp"

namespace quorix::db {

namespace {

// PostgreSQL's fixed type OIDs (catalog/pg_type.dat).
constexpr Oid bool_oid = 16;
constexpr Oid bytea_oid = 17;
constexpr Oid name_oid = 19;
constexpr Oid int8_oid = 20;
constexpr Oid int2_oid = 21;
constexpr Oid int4_oid = 23;
constexpr Oid text_oid = 25;
constexpr Oid json_oid = 114;
constexpr Oid float4_oid = 700;
constexpr Oid float8_oid = 701;
constexpr Oid bpchar_oid = 1042;
constexpr Oid varchar_oid = 1043;
constexpr Oid numeric_oid = 1700;
constexpr Oid jsonb_oid = 3802;

constexpr int binary = 1;

void put_big_endian(char* out, std::uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        out[size - 1 - i] = static_cast<char>(value & 0xff);
        value >>= 8;
    }
}

std::int64_t read_big_endian(const char* in, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        value = (value << 8) | static_cast<unsigned char>(in[i]);
    }
    // Sign-extend from the value's width.
    const unsigned shift = 64U - 8U * static_cast<unsigned>(size);
    return static_cast<std::int64_t>(value << shift) >> shift;
}

// libpq's texts end in a line feed; several lines stay as they are.
std::string trimmed(const char* text) {
    std::string out = text != nullptr ? text : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

void ignore_notice(void*, const char*) {}

// A statement the call stopped waiting for is still running, and a write
// would take effect once whatever held it up lets go: the server is asked to
// cancel it. The request goes on a connection of its own, which a dead peer
// can hold for long, so on a thread of its own; past a few at once the rest
// are not sent (their connections are closed all the same).
void cancel_in_background(PGconn* conn) {
    constexpr int most_at_once = 4;
    static std::atomic<int> running{0};
    PGcancel* cancel = PQgetCancel(conn);
    if (cancel == nullptr) {
        return;
    }
    if (running.fetch_add(1) >= most_at_once) {
        --running;
        PQfreeCancel(cancel);
        return;
    }
    try {
        std::thread([cancel] {
            std::array<char, 256> error{};
            PQcancel(cancel, error.data(), static_cast<int>(error.size()));
            PQfreeCancel(cancel);
            --running;
        }).detach();
    } catch (const std::system_error&) {
        --running;
        PQfreeCancel(cancel);
    }
}

// Whether an error leaves the connection unfit for another statement, though
// libpq may still hold it open: the server ended the session (FATAL, PANIC);
// the session cannot write (as on a standby), so that a new connection may
// find the primary; or a pooler in front lost its server.
bool ends_the_session(const PGresult& result) {
    const char* severity = PQresultErrorField(&result, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity != nullptr &&
        (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC")) {
        return true;
    }
    const char* field = PQresultErrorField(&result, PG_DIAG_SQLSTATE);
    const std::string_view state = field != nullptr ? field : "";
    return state == read_only_sqlstate || server_lost(state);
}

// What the server answers to a prepared statement whose plan would now give
// result columns of other types: "cached plan must not change result type".
constexpr std::string_view plan_changed_sqlstate = "0A000";

enum class Wait : std::uint8_t { ready, timed_out, failed };

// Waits for `events` on the connection's socket until `deadline`.
Wait wait_for(PGconn* conn, short events, PgClock::time_point deadline) {
    const int fd = PQsocket(conn);
    if (fd < 0) {
        return Wait::failed;
    }
    for (;;) {
        const auto left = deadline - PgClock::now();
        if (left <= PgClock::duration::zero()) {
            return Wait::timed_out;
        }
        // Rounded up, so that the last wait does not spin at zero.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 60'000)));
        if (rc > 0) {
            return Wait::ready;
        }
        if (rc < 0 && errno != EINTR) {
            return Wait::failed;
        }
    }
}

StoreResult<void> ignore_result(const PGresult&) {
    return {};
}

} // namespace

bool server_lost(std::string_view sqlstate) {
    return sqlstate.starts_with("08") || sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03";
}

// ---------------------------------------------------------------- parameters

char* PgParams::scratch(std::size_t size) {
    char* out = scratch_.data() + scratch_used_;
    scratch_used_ += size;
    return out;
}

void PgParams::put(Oid type, const char* value, int length) {
    const auto at = static_cast<std::size_t>(count_++);
    types_[at] = type;
    values_[at] = value;
    lengths_[at] = length;
    formats_[at] = binary;
}

void PgParams::text(std::string_view value) {
    // An empty view may have no data pointer, which libpq would send as NULL.
    put(text_oid, value.data() != nullptr ? value.data() : "", static_cast<int>(value.size()));
}

void PgParams::null(Oid type) {
    put(type, nullptr, 0);
}

void PgParams::int8(std::int64_t value) {
    char* out = scratch(8);
    put_big_endian(out, static_cast<std::uint64_t>(value), 8);
    put(int8_oid, out, 8);
}

void PgParams::int4(std::int32_t value) {
    char* out = scratch(4);
    put_big_endian(out, static_cast<std::uint32_t>(value), 4);
    put(int4_oid, out, 4);
}

void PgParams::boolean(bool value) {
    char* out = scratch(1);
    *out = value ? 1 : 0;
    put(bool_oid, out, 1);
}

void PgParams::null(const TableColumn& column) {
    null(pg_type_oid(column));
}

void PgParams::integer(const TableColumn& column, std::int64_t value) {
    if (pg_type_oid(column) == int4_oid) {
        int4(static_cast<std::int32_t>(value));
    } else {
        int8(value);
    }
}

Oid pg_type_oid(const TableColumn& column) {
    if (column.pg_type == "BIGINT") {
        return int8_oid;
    }
    if (column.pg_type == "INTEGER") {
        return int4_oid;
    }
    if (column.pg_type == "BOOLEAN") {
        return bool_oid;
    }
    return text_oid;
}

bool pg_integer_fits(const TableColumn& column, std::int64_t value) {
    return pg_type_oid(column) != int4_oid || (value >= INT32_MIN && value <= INT32_MAX);
}

// ---------------------------------------------------------------- rows

StoredType PgRow::type(int column) const noexcept {
    if (PQgetisnull(result_, row_, column) != 0) {
        return StoredType::null;
    }
    switch (PQftype(result_, column)) {
    case int2_oid:
    case int4_oid:
    case int8_oid:
        return StoredType::integer;
    case bool_oid:
        return StoredType::boolean;
    case text_oid:
    case varchar_oid:
    case bpchar_oid:
    case name_oid:
        return StoredType::text;
    default:
        return StoredType::other;
    }
}

std::int64_t PgRow::integer(int column) const noexcept {
    const auto size = static_cast<std::size_t>(PQgetlength(result_, row_, column));
    if (size == 1) {
        return PQgetvalue(result_, row_, column)[0] != 0 ? 1 : 0;
    }
    return size <= 8 ? read_big_endian(PQgetvalue(result_, row_, column), size) : 0;
}

std::string_view PgRow::text(int column) const noexcept {
    return {PQgetvalue(result_, row_, column), static_cast<std::size_t>(PQgetlength(result_, row_, column))};
}

std::string PgRow::type_name(int column) const {
    if (PQgetisnull(result_, row_, column) != 0) {
        return "Null";
    }
    const Oid type = PQftype(result_, column);
    switch (type) {
    case bool_oid:
        return "boolean";
    case bytea_oid:
        return "bytea";
    case int8_oid:
        return "bigint";
    case int2_oid:
        return "smallint";
    case int4_oid:
        return "integer";
    case text_oid:
        return "text";
    case json_oid:
        return "json";
    case float4_oid:
        return "real";
    case float8_oid:
        return "double precision";
    case numeric_oid:
        return "numeric";
    case jsonb_oid:
        return "jsonb";
    default:
        return "type " + std::to_string(type);
    }
}

std::string_view PgRow::column_name(int column) const noexcept {
    const char* name = PQfname(result_, column);
    return name != nullptr ? std::string_view(name) : std::string_view();
}

// ---------------------------------------------------------------- connection

tl::expected<std::unique_ptr<PgConnection>, std::string>
PgConnection::open(std::shared_ptr<const PgTarget> target, std::size_t first_host) {
    // Entries before dbname give way to the URL's; those after it override
    // it. Texts are bound as UTF-8 bytes, so the client's encoding is fixed.
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    const std::string timeout = std::to_string(default_connect_timeout_s);
    if (target->default_connect_timeout && std::getenv("PGCONNECT_TIMEOUT") == nullptr) {
        keywords.push_back("connect_timeout");
        values.push_back(timeout.c_str());
    }
    keywords.insert(keywords.end(), {"fallback_application_name", "dbname", "client_encoding"});
    values.insert(values.end(), {"quorix", target->conninfo.c_str(), "UTF8"});
    const auto hosts = target->hosts.starting_at(first_host);
    for (const auto& [keyword, value] : hosts) {
        keywords.push_back(keyword);
        values.push_back(value.c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);

    PGconn* conn = PQconnectdbParams(keywords.data(), values.data(), 1);
    if (conn == nullptr) {
        return tl::unexpected(std::string("out of memory"));
    }
    std::unique_ptr<PgConnection> connection(new PgConnection(conn, std::move(target)));
    if (PQstatus(conn) != CONNECTION_OK) {
        return tl::unexpected(connection->last_error());
    }
    // Notices (IF NOT EXISTS, a server ending an idle connection) would go to
    // standard error.
    PQsetNoticeProcessor(conn, ignore_notice, nullptr);
    const char* encoding = PQparameterStatus(conn, "server_encoding");
    if (encoding == nullptr || std::string_view(encoding) != "UTF8") {
        return tl::unexpected("the database's encoding is " +
                              std::string(encoding != nullptr ? encoding : "unknown") + "; tasks need UTF8");
    }
    if (PQsetnonblocking(conn, 1) != 0) {
        return tl::unexpected(connection->last_error());
    }
    const char* host = PQhost(conn);
    const char* port = PQport(conn);
    connection->host_index_ =
        connection->target_->hosts.index_of(host != nullptr ? host : "", port != nullptr ? port : "");
    return connection;
}

PgConnection::~PgConnection() {
    PQfinish(conn_);
}

std::string PgConnection::last_error() const {
    return target_->redactor.apply(trimmed(PQerrorMessage(conn_)));
}

StoreError PgConnection::unavailable(std::string message) {
    broken_ = true;
    return PostgresUnavailable{std::move(message)};
}

bool PgConnection::broken() const noexcept {
    return broken_ || PQstatus(conn_) != CONNECTION_OK;
}

bool PgConnection::usable() {
    // A server that ends an idle connection says why and closes it: read
    // until the socket has nothing more, which then finds the end.
    for (int round = 0; round < 4 && !broken(); ++round) {
        pollfd p{PQsocket(conn_), POLLIN, 0};
        const int rc = ::poll(&p, 1, 0);
        if (rc == 0) {
            return true;
        }
        if (rc < 0 || PQconsumeInput(conn_) == 0) {
            broken_ = true;
            break;
        }
        while (PGnotify* notify = PQnotifies(conn_)) {
            PQfreemem(notify);
        }
    }
    return !broken();
}

StoreResult<const std::string*> PgConnection::prepared(const char* sql, const PgParams& params,
                                                       PgClock::time_point deadline) {
    if (const auto found = prepared_.find(std::string_view(sql)); found != prepared_.end()) {
        return &found->second;
    }
    std::string name = "quorix_" + std::to_string(++names_used_);
    // The parameters' types are fixed here: a text is always bound alike.
    const bool sent = PQsendPrepare(conn_, name.c_str(), sql, params.count(), params.types()) == 1;
    if (auto done = finish(sent, deadline, ignore_result); !done) {
        return tl::unexpected(std::move(done.error()));
    }
    return &prepared_.emplace(sql, std::move(name)).first->second;
}

StoreResult<void> PgConnection::run(const char* sql, const PgParams& params, PgClock::time_point deadline,
                                    bool single_row, const ResultHandler& on_result) {
    const auto finish_sent = [&](bool sent) {
        if (sent && single_row) {
            PQsetSingleRowMode(conn_);
        }
        return finish(sent, deadline, on_result);
    };
    if (!target_->prepared_statements) {
        return finish_sent(PQsendQueryParams(conn_, sql, params.count(), params.types(), params.values(),
                                             params.lengths(), params.formats(), binary) == 1);
    }
    // A prepared statement whose result columns changed type since (the table
    // altered behind the server's back) is refused before it runs, where an
    // unnamed one would run: it is prepared anew and run once more.
    for (bool again = false;; again = true) {
        auto name = prepared(sql, params, deadline);
        if (!name) {
            return tl::unexpected(std::move(name.error()));
        }
        auto done = finish_sent(PQsendQueryPrepared(conn_, (*name)->c_str(), params.count(), params.values(),
                                                    params.lengths(), params.formats(), binary) == 1);
        const auto* failure = done ? nullptr : done.error().as<PostgresFailure>();
        if (again || failure == nullptr || failure->sqlstate != plan_changed_sqlstate) {
            return done;
        }
        // The server keeps the old one, unused, until the session ends.
        prepared_.erase(prepared_.find(std::string_view(sql)));
    }
}

StoreResult<void> PgConnection::run_batch(const char* sql, PgClock::time_point deadline) {
    return finish(PQsendQuery(conn_, sql) == 1, deadline, ignore_result);
}

StoreError PgConnection::timed_out() {
    went_silent_ = true;
    cancel_in_background(conn_);
    return unavailable("the database gave no answer before the call's deadline");
}

StoreResult<void> PgConnection::await_input(short events, PgClock::time_point deadline) {
    const Wait wait = wait_for(conn_, events, deadline);
    if (wait == Wait::timed_out) {
        return tl::unexpected(timed_out());
    }
    if (wait == Wait::failed || PQconsumeInput(conn_) == 0) {
        return tl::unexpected(unavailable(last_error()));
    }
    return {};
}

StoreResult<void> PgConnection::flush(PgClock::time_point deadline) {
    // A statement longer than the socket's buffer goes out in parts, and the
    // server may answer (with an error) before it has read all of them.
    for (int flushed = PQflush(conn_); flushed != 0; flushed = PQflush(conn_)) {
        if (flushed < 0) {
            return tl::unexpected(unavailable(last_error()));
        }
        if (auto read = await_input(POLLIN | POLLOUT, deadline); !read) {
            return read;
        }
    }
    return {};
}

StoreResult<PgResult> PgConnection::next_result(PgClock::time_point deadline) {
    while (PQisBusy(conn_) != 0) {
        if (auto read = await_input(POLLIN, deadline); !read) {
            return tl::unexpected(std::move(read.error()));
        }
    }
    return PgResult(PQgetResult(conn_));
}

StoreError PgConnection::answered_failure(const PGresult& result) {
    broken_ = broken_ || ends_the_session(result);
    const char* state = PQresultErrorField(&result, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(&result, PG_DIAG_MESSAGE_PRIMARY);
    return PostgresFailure{state != nullptr ? state : "",
                           target_->redactor.apply(primary != nullptr
                                                       ? std::string(primary)
                                                       : trimmed(PQresultErrorMessage(&result)))};
}

StoreResult<void> PgConnection::finish(bool sent, PgClock::time_point deadline,
                                       const ResultHandler& on_result) {
    if (!sent) {
        return tl::unexpected(unavailable(last_error()));
    }
    if (auto flushed = flush(deadline); !flushed) {
        return flushed;
    }
    std::optional<StoreError> failure;
    for (;;) {
        auto result = next_result(deadline);
        if (!result) {
            return tl::unexpected(std::move(result.error()));
        }
        if (*result == nullptr) {
            break;
        }
        if (failure) {
            continue; // read to the end, so that the connection can be used again
        }
        switch (PQresultStatus(result->get())) {
        case PGRES_TUPLES_OK:
        case PGRES_SINGLE_TUPLE:
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY:
            if (auto handled = on_result(**result); !handled) {
                failure = std::move(handled.error());
            }
            break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
            // libpq would hand out this state again and again.
            return tl::unexpected(unavailable("the database waits for a COPY that the call does not make"));
        default:
            failure = answered_failure(**result);
        }
    }
    if (PQstatus(conn_) != CONNECTION_OK) {
        // The server ended the connection (with a reason, kept) or it broke.
        const auto* server = failure ? failure->as<PostgresFailure>() : nullptr;
        return tl::unexpected(unavailable(server != nullptr ? server->message : last_error()));
    }
    if (failure) {
        return tl::unexpected(std::move(*failure));
    }
    return {};
}

StoreResult<void> PgConnection::copy_in(const char* sql, const CopySource& source,
                                        std::chrono::milliseconds patience) {
    if (auto started = start_copy(sql, patience); !started) {
        return started;
    }
    // A put that fails means the COPY has ended: the server refused a row
    // (its answer tells why) or the connection broke.
    std::optional<StoreError> abandoned;
    std::string piece;
    for (bool copying = true; copying;) {
        piece.clear();
        auto more = source(piece);
        if (!more) {
            abandoned = std::move(more.error());
            break;
        }
        auto put = put_copy_piece(piece, patience);
        if (!put) {
            return tl::unexpected(std::move(put.error()));
        }
        copying = *put && *more;
    }
    return end_copy(std::move(abandoned), patience);
}

StoreResult<void> PgConnection::start_copy(const char* sql, std::chrono::milliseconds patience) {
    if (PQsendQuery(conn_, sql) != 1) {
        return tl::unexpected(unavailable(last_error()));
    }
    if (auto flushed = flush(PgClock::now() + patience); !flushed) {
        return flushed;
    }
    auto started = next_result(PgClock::now() + patience);
    if (!started) {
        return tl::unexpected(std::move(started.error()));
    }
    if (*started != nullptr && PQresultStatus(started->get()) == PGRES_COPY_IN) {
        return {};
    }
    // An error instead (a missing table, say): the rest of the answer is
    // read before it is passed on.
    std::optional<StoreError> refused;
    if (*started != nullptr) {
        refused = answered_failure(**started);
    }
    if (auto rest = finish(true, PgClock::now() + patience, ignore_result); !rest) {
        return rest;
    }
    if (!refused) {
        return tl::unexpected(unavailable("the database did not start the COPY"));
    }
    return tl::unexpected(std::move(*refused));
}

StoreResult<int> PgConnection::queue_copy(const std::function<int()>& queue,
                                          std::chrono::milliseconds patience) {
    int queued = 0;
    while ((queued = queue()) == 0) {
        if (auto flushed = flush(PgClock::now() + patience); !flushed) {
            return tl::unexpected(std::move(flushed.error()));
        }
    }
    return queued;
}

StoreResult<bool> PgConnection::put_copy_piece(const std::string& piece, std::chrono::milliseconds patience) {
    if (piece.empty()) {
        return true;
    }
    // Queued, then flushed before the next piece is asked for, so that
    // libpq's buffer holds one piece at most.
    auto put = queue_copy([&] { return PQputCopyData(conn_, piece.data(), static_cast<int>(piece.size())); },
                          patience);
    if (!put) {
        return tl::unexpected(std::move(put.error()));
    }
    if (auto flushed = flush(PgClock::now() + patience); !flushed) {
        return tl::unexpected(std::move(flushed.error()));
    }
    return *put > 0;
}

StoreResult<void> PgConnection::end_copy(std::optional<StoreError> abandoned,
                                         std::chrono::milliseconds patience) {
    if (PQstatus(conn_) != CONNECTION_OK) {
        return tl::unexpected(unavailable(last_error()));
    }
    // An abandoned COPY fails with the text given here; its answer is read
    // and dropped for the source's own error.
    const char* why = abandoned ? "the client abandoned the copy" : nullptr;
    if (auto ended = queue_copy([&] { return PQputCopyEnd(conn_, why); }, patience); !ended) {
        return tl::unexpected(std::move(ended.error()));
    }
    auto finished = finish(true, PgClock::now() + patience, ignore_result);
    if (abandoned) {
        return tl::unexpected(std::move(*abandoned));
    }
    return finished;
}

// PostgreSQL's rows answered as tasks, here in the PostgreSQL store's own
// library (SQLite's are in db/task_row.cpp).
template StoreResult<void> write_task_row_json(const PgRow&, RoleDiagnostic, std::string&);

} // namespace quorix::db
