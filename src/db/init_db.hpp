#pragma once
// Opening the task store: the connection settings and the schema.

#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "db/store_error.hpp"

namespace quorix::db {

// The schema, run as one multi-statement batch on every open.
extern const std::string_view schema_batch;

// Opens (creating when missing) the database file at `path` and makes sure the
// schema exists.
StoreResult<SharedConnection> init_db(const std::string& path);

// The same on a new, private in-memory database.
StoreResult<SharedConnection> init_test_db();

} // namespace quorix::db
