#pragma once
// The PostgreSQL store behind the TaskStore interface, for QUORIX_DATABASE_URL.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "db/pg_module.hpp"
#include "db/store_error.hpp"
#include "db/task_store.hpp"
#include "db/wait_observer.hpp"

namespace quorix::db {

// How long one store call may wait on the database when the URL does not
// say (quorix_query_timeout_ms): as long as SQLite's busy timeout.
inline constexpr std::chrono::milliseconds default_query_timeout{5'000};

// The connections the store keeps open when the URL does not say
// (quorix_pool_size); the server runs the store's calls on as many
// threads of their own. One number, not grown with the workers: what more
// statements at once gain is the database's to give (its processors, its
// commits to disk), and PostgreSQL's default of 100 connections is shared by
// every server and client of a database. Measured with many clients and the
// database on the server's own core (make bench, --pool-sizes), a few
// connections read a little faster than this many, since every extra one
// is a process competing for that core; writes, whose commits share a
// flush, gained from more when the disk was slow. A database on a machine of
// its own, a round trip away, needs more in flight, not fewer.
inline constexpr std::size_t default_pool_size = 16;

// Connects to the database that `url` names (a libpq connection string, with
// the server's own settings quorix_pool_size, quorix_query_timeout_ms and
// quorix_prepared_statements),
// creates the table and its indexes when they are missing and returns the
// store, which keeps up to `pool_size` connections (the URL's setting wins;
// the binary gives default_pool_size). `waits`, when given, is told every
// wait for a pooled connection. No error text shows the URL's password.
StoreResult<PgStoreOpened> open_postgres_store(std::string_view url, std::size_t pool_size,
                                               SharedWaitObserver waits = nullptr);

} // namespace quorix::db
