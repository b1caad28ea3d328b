// The entry point of quorix-postgresql.so (db/pg_module.hpp), the only symbol
// the module exports: everything else in it, the PostgreSQL store and the
// static libraries it links, is built or linked hidden.
#include "db/pg_module.hpp"

#include <exception>
#include <string_view>

#include "db/pg_store.hpp"

extern "C" __attribute__((visibility("default"))) void
quorix_open_postgres_store(const char* url, std::size_t url_size, const quorix::db::SharedWaitObserver* waits,
                           quorix::db::StoreResult<quorix::db::PgStoreOpened>* result) noexcept {
    namespace db = quorix::db;
    try {
        *result = db::open_postgres_store(std::string_view(url, url_size), db::default_pool_size,
                                          waits != nullptr ? *waits : nullptr);
    } catch (const std::exception& error) {
        *result = tl::unexpected(db::StoreError(db::PostgresUnavailable{error.what()}));
    }
}
