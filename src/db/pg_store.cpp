/*
 * Implements TaskStore over a pool of PostgreSQL connections. Each operation builds its parameters
 * in placeholder order and goes through call(), which leases a connection under one deadline taken
 * from timeout_ and may retry a read once. changes(), lookup() and list() are the shapes built on
 * call(): a write that reports whether a row matched, a single-row read, and a streamed list.
 * open_postgres_store parses the URL, opens a first connection, ensures the schema on it, and
 * hands that connection to the new store's pool.
 */
#include "db/pg_store.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "db/pg_connection.hpp"
#include "db/pg_pool.hpp"
#include "db/pg_schema.hpp"
#include "db/pg_sql.hpp"
#include "db/pg_url.hpp"
#include "db/task_row.hpp"
#include "db/task_values.hpp"

namespace quorix::db {

namespace {

using cli_common::models::Role;

// Whether a read that failed so may be tried again on another connection:
// the connection broke, or the server said it is going away or cannot serve
// now (a pooler in front reports the database's loss this way).
bool worth_retrying(const StoreError& error) {
    // Any PostgresUnavailable counts, including acquire's own failures; other errors count only
    // when server_lost accepts their SQLSTATE.
    if (error.as<PostgresUnavailable>() != nullptr) {
        return true;
    }
    const auto* failure = error.as<PostgresFailure>();
    return failure != nullptr && server_lost(failure->sqlstate);
}

// What the guard of the insert (db/pg_sql.cpp) found: the error that the
// key's constraint gives two inserts of one key at the same moment.
StoreError key_taken() {
    // Built here because the guarded insert returns no row instead of failing, so callers get one
    // error whether the guard or the constraint refused the key.
    return PostgresFailure{"23P01", "conflicting key value violates exclusion constraint \"idx_key\""};
}

PgParams one_id(std::int64_t id) {
    PgParams params;
    params.int8(id);
    return params;
}

class PgStore final : public TaskStore {
public:
    // pool_size goes to PgPool unchanged; the pool raises zero to one.
    PgStore(std::shared_ptr<const PgTarget> target, std::size_t pool_size, std::chrono::milliseconds timeout,
            SharedWaitObserver waits)
        : pool_(std::move(target), pool_size), timeout_(timeout), waits_(std::move(waits)) {}

    void adopt(std::unique_ptr<PgConnection> conn) { pool_.adopt(std::move(conn)); }

    StoreResult<std::int64_t> create_task(const TaskFields& fields) override {
        const auto created_at = creation_time();
        if (!created_at) {
            return tl::unexpected(created_at.error());
        }
        const DerivedValues derived = derive(fields);
        PgParams params;
        put_written_values(params, Write::insert, fields, derived, *created_at);
        // Stays empty when the insert's NOT EXISTS guard found the key taken and no row came back.
        std::optional<std::int64_t> id;
        auto ran = call(Call::write, [&](PgConnection& conn, PgClock::time_point deadline, bool&) {
            return conn.run(pg_sql().insert.c_str(), params, deadline, false, [&](const PGresult& result) {
                if (PQntuples(&result) == 1) {
                    id = PgRow(&result, 0).integer(0);
                }
                return StoreResult<void>();
            });
        });
        if (!ran) {
            return tl::unexpected(std::move(ran.error()));
        }
        if (!id) {
            return tl::unexpected(key_taken());
        }
        return *id;
    }

    StoreResult<bool> update_task(std::int64_t id, const TaskFields& fields) override {
        const DerivedValues derived = derive(fields);
        PgParams params;
        put_written_values(params, Write::update, fields, derived);
        // Appended after the written values, so the id binds to the last placeholder, $count+1 in
        // the update's WHERE.
        params.int8(id);
        return changes(pg_sql().update, params);
    }

    StoreResult<bool> delete_task(std::int64_t id) override { return changes(pg_sql().remove, one_id(id)); }

    StoreResult<bool> deactivate_task(std::int64_t id) override {
        return changes(pg_sql().deactivate, one_id(id));
    }

    StoreResult<void> get_all_tasks(std::optional<bool> active, const TextSink& out) override {
        PgParams params;
        // Without a filter no parameter is added, and the statement without a placeholder is
        // chosen to match.
        if (active) {
            params.boolean(*active);
        }
        return list(active ? pg_sql().select_all_by_active : pg_sql().select_all, params, out);
    }

    StoreResult<bool> get_task_by_id(std::int64_t id, std::string& out) override {
        return lookup(pg_sql().select_by_id, one_id(id), out);
    }

    StoreResult<bool> get_task_by_key(std::string_view key, std::string& out) override {
        PgParams params;
        params.text(key);
        return lookup(pg_sql().select_by_key, params, out);
    }

    StoreResult<void> get_tasks_by_role(Role role, std::optional<bool> active, const TextSink& out) override {
        PgParams params;
        params.text(role.as_str());
        if (active) {
            params.boolean(*active);
        }
        return list(active ? pg_sql().select_by_role_active : pg_sql().select_by_role, params, out);
    }

private:
    enum class Call : std::uint8_t { read, write };

    // Runs `run` (connection, deadline, output started) on a pooled
    // connection within the call's deadline. A read that failed on its
    // connection before handing out any output is tried once more; a write
    // never is, since it may have taken effect. Each wait for a connection is
    // told to the wait observer.
    template <typename Run> StoreResult<void> call(Call kind, Run&& run) {
        // One deadline covers every wait and both attempts, so a retry never stretches the call
        // past timeout_.
        const auto start = PgClock::now();
        const auto deadline = start + timeout_;
        for (int attempt = 0;; ++attempt) {
            // The first wait is measured from the call's start, a retry's wait from when it asked
            // again.
            const auto asked = attempt == 0 ? start : PgClock::now();
            auto lease = pool_.acquire(deadline);
            // Reported even when acquire failed, so waits that hit the deadline are observed too.
            if (waits_ != nullptr) {
                waits_->waited(PgClock::now() - asked);
            }
            if (!lease) {
                return tl::unexpected(std::move(lease.error()));
            }
            bool output_started = false;
            // The lease lives only for this iteration, so its connection goes back to the pool, or
            // is closed if broken, before a retry leases another.
            auto result = run(**lease, deadline, output_started);
            // For example, a read whose connection broke before its first row, with time left,
            // gets a second attempt; if that one fails too, attempt > 0 returns its error.
            if (result || kind == Call::write || attempt > 0 || output_started ||
                !worth_retrying(result.error()) || PgClock::now() >= deadline) {
                return result;
            }
        }
    }

    // A write by id: whether it matched a row.
    StoreResult<bool> changes(const std::string& sql, const PgParams& params) {
        bool changed = false;
        auto ran = call(Call::write, [&](PgConnection& conn, PgClock::time_point deadline, bool&) {
            return conn.run(sql.c_str(), params, deadline, false, [&](const PGresult& result) {
                // PQcmdTuples gives the affected-row count as text, for example "1" after one row
                // was updated, so changed is true only when some row matched the id.
                changed = std::atoll(PQcmdTuples(const_cast<PGresult*>(&result))) > 0;
                return StoreResult<void>();
            });
        });
        if (!ran) {
            return tl::unexpected(std::move(ran.error()));
        }
        return changed;
    }

    StoreResult<bool> lookup(const std::string& sql, const PgParams& params, std::string& out) {
        bool found = false;
        // A miss or a failure before a row leaves started false, so the read stays retryable.
        auto ran = call(Call::read, [&](PgConnection& conn, PgClock::time_point deadline, bool& started) {
            return conn.run(sql.c_str(), params, deadline, false, [&](const PGresult& result) {
                if (PQntuples(&result) == 0) {
                    return StoreResult<void>();
                }
                // Set before the row is written, because the write appends to out and a retry
                // would append again.
                started = true;
                found = true;
                return write_task_row_json(PgRow(&result, 0), RoleDiagnostic::report, out);
            });
        });
        if (!ran) {
            return tl::unexpected(std::move(ran.error()));
        }
        return found;
    }

    // The rows come one by one and each is handed out as soon as it is
    // written, so that a long list is never held whole.
    StoreResult<void> list(const std::string& sql, const PgParams& params, const TextSink& out) {
        return call(Call::read, [&](PgConnection& conn, PgClock::time_point deadline, bool& started) {
            // The opening bracket rides with the first row. An empty result sends "[" and "]"
            // together as "[]". Because piece is rebuilt on each attempt, a retry before any row
            // starts its own bracket.
            std::string piece = "[";
            auto ran = conn.run(sql.c_str(), params, deadline, true, [&](const PGresult& result) {
                const int rows = PQntuples(&result);
                for (int row = 0; row < rows; ++row) {
                    // started, not the row index, decides the comma, since it carries over between
                    // callbacks.
                    if (started) {
                        piece.push_back(',');
                    }
                    if (auto written =
                            write_task_row_json(PgRow(&result, row), RoleDiagnostic::silent, piece);
                        !written) {
                        return written;
                    }
                    started = true;
                    out(piece);
                    piece.clear();
                }
                return StoreResult<void>();
            });
            // The closing bracket goes out only when the run succeeded.
            if (ran) {
                piece.push_back(']');
                out(piece);
            }
            return ran;
        });
    }

    PgPool pool_;
    // The whole budget of one call, across all its attempts.
    std::chrono::milliseconds timeout_;
    // May be null; waits then go unreported.
    SharedWaitObserver waits_;
};

} // namespace

StoreResult<PgStoreOpened> open_postgres_store(std::string_view url_text, std::size_t pool_size,
                                               SharedWaitObserver waits) {
    auto url = parse_pg_url(url_text);
    if (!url) {
        return tl::unexpected(PostgresUnavailable{"QUORIX_DATABASE_URL: " + url.error()});
    }
    auto target = std::make_shared<const PgTarget>(
        PgTarget{url->conninfo, url->redactor, !url->connect_timeout, url->prepared_statements});
    const auto timeout = url->query_timeout.value_or(default_query_timeout);

    // Opened before the store exists, so a bad URL or an unreachable database fails here rather
    // than at the first call.
    auto first = PgConnection::open(target);
    if (!first) {
        return tl::unexpected(PostgresUnavailable{std::move(first.error())});
    }
    // The schema check gets its own deadline of one query timeout.
    if (auto schema = ensure_pg_schema(**first, PgClock::now() + timeout); !schema) {
        return tl::unexpected(std::move(schema.error()));
    }
    // The URL's quorix_pool_size wins: with pool_size 16 and quorix_pool_size=4 the pool keeps 4,
    // and 4 is what is reported back.
    const auto size = url->pool_size.value_or(pool_size);
    auto store = std::make_shared<PgStore>(target, size, timeout, std::move(waits));
    // The first connection becomes the pool's first idle one and sets the server that later
    // connects start from.
    store->adopt(std::move(*first));
    return PgStoreOpened{std::move(store), std::move(url->shown), size};
}

} // namespace quorix::db
