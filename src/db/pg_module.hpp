#pragma once
// The PostgreSQL store as a module of its own, quorix-postgresql.so, which the
// server loads only when QUORIX_DATABASE_URL is set: the default SQLite store
// then never maps libpq and the libraries it needs. Its place relative to the
// server's program, its one entry point and what that hands back.

#include <cstddef>
#include <string>

#include "db/store_error.hpp"
#include "db/task_store.hpp"
#include "db/wait_observer.hpp"

namespace quorix::db {

struct PgStoreOpened {
    SharedStore store;
    // The URL with its password masked, for the log.
    std::string shown_url;
    // The most connections the store keeps open (see open_postgres_store).
    std::size_t pool_size = 0;
};

// Where the module is, relative to the directory of the running program
// (/proc/self/exe), so that it is found in the build tree
// (build/<preset>/lib/quorix/ beside src/quorix) and in the package
// (/usr/lib/quorix/, with the program in /usr/bin) alike. Never a path that
// the environment or the working directory could steer.
inline constexpr const char* pg_module_path_from_program = "../lib/quorix/quorix-postgresql.so";

// The entry point's name, as dlsym looks it up.
inline constexpr const char* pg_module_entry_name = "quorix_open_postgres_store";

} // namespace quorix::db

extern "C" {

// The module's only exported symbol: opens the store that `url` names as
// db::open_postgres_store does (db/pg_store.hpp), with the server's pool size
// (db::default_pool_size unless the URL says), and writes the store or its
// error to `*result`. Its linkage is C's so that dlsym finds it by this
// name, but it passes C++ types (SharedStore, StoreError, std::string): the
// module and the server are built by the same compiler in the same build,
// with the same standard library, so both see the same layouts. Nothing is
// thrown across it.
void quorix_open_postgres_store(const char* url, std::size_t url_size,
                                const quorix::db::SharedWaitObserver* waits,
                                quorix::db::StoreResult<quorix::db::PgStoreOpened>* result) noexcept;

} // extern "C"

namespace quorix::db {

using PgModuleEntry = decltype(&quorix_open_postgres_store);

} // namespace quorix::db
