// SQLite's rows answered as tasks; PostgreSQL's are instantiated in its own
// library (db/pg_connection.cpp).
#include "db/sqlite.hpp"
#include "db/task_row_json.hpp"

namespace quorix::db {

template StoreResult<void> write_task_row_json(const SqliteRow&, RoleDiagnostic, std::string&);

} // namespace quorix::db
