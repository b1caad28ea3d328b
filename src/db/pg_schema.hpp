#pragma once
// The tasks table and its indexes in a PostgreSQL database, made when
// missing: by the server at start-up and by the copy of a SQLite file, from
// the one schema text (db/pg_sql.hpp).

#include "db/pg_connection.hpp"
#include "db/store_error.hpp"

namespace quorix::db {

// Creates the table and its indexes when one of them is missing. The check
// comes first so that a role that may not create tables can use a database
// where they exist.
StoreResult<void> ensure_pg_schema(PgConnection& conn, PgClock::time_point deadline);

} // namespace quorix::db
