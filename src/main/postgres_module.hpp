#pragma once
// The PostgreSQL store for QUORIX_DATABASE_URL, opened through its module
// (db/pg_module.hpp), which is loaded only then: the server with the default
// SQLite store never maps libpq.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "db/pg_module.hpp"
#include "db/wait_observer.hpp"

namespace quorix {

// Loads the module from its place relative to the running program's own file
// (/proc/self/exe), binding every symbol now, keeps it loaded for the life of
// the process (the store's code is in it), and opens the store that `url`
// names with the server's pool size. `waits`, when given, is told every wait
// for a pooled connection. On failure, the reason: dlerror's text when the
// module cannot be loaded, else the store's error (never with the URL's
// password).
tl::expected<db::PgStoreOpened, std::string> open_postgres_module_store(std::string_view url,
                                                                        const db::SharedWaitObserver& waits);

} // namespace quorix
