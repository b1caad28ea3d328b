#pragma once
// The PostgreSQL store behind the TaskStore interface, for QUORIX_DATABASE_URL.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "db/store_error.hpp"
#include "db/task_store.hpp"
#include "db/wait_observer.hpp"

namespace quorix::db {

// How long one store call may wait on the database when the URL does not
// say (quorix_query_timeout_ms): as long as SQLite's busy timeout.
inline constexpr std::chrono::milliseconds default_query_timeout{5'000};

struct PgStoreOpened {
    SharedStore store;
    // The URL with its password masked, for the log.
    std::string shown_url;
};

// Connects to the database that `url` names (a libpq connection string, with
// the server's own settings quorix_pool_size and quorix_query_timeout_ms),
// creates the table and its indexes when they are missing and returns the
// store, which keeps up to `pool_size` connections (the URL's setting wins).
// `waits`, when given, is told every wait for a pooled connection. No error
// text shows the URL's password.
StoreResult<PgStoreOpened> open_postgres_store(std::string_view url, std::size_t pool_size,
                                               SharedWaitObserver waits = nullptr);

} // namespace quorix::db
