/*
 * Asks whether the table and every index exist, and runs the creation batch on the same connection
 * only when that check succeeded but found something missing; a failed check is returned as it is.
 */
#include "db/pg_schema.hpp"

#include "db/pg_sql.hpp"

namespace quorix::db {

StoreResult<void> ensure_pg_schema(PgConnection& conn, PgClock::time_point deadline) {
    bool present = false;
    auto checked =
        conn.run(pg_sql().schema_present.c_str(), PgParams(), deadline, false, [&](const PGresult& result) {
            present = PQntuples(&result) == 1 && PgRow(&result, 0).integer(0) != 0;
            return StoreResult<void>();
        });
    if (!checked || present) {
        return checked;
    }
    return conn.run_batch(pg_sql().create_schema.c_str(), deadline);
}

} // namespace quorix::db
