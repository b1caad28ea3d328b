#pragma once
// The SQLite store behind the TaskStore interface: the operations of
// db/tasks.hpp on one shared connection.

#include "db/connection.hpp"
#include "db/task_store.hpp"
#include "db/wait_observer.hpp"

namespace quorix::db {

// The store on `connection` (from init_db or init_test_db), which it keeps
// for its whole life. `waits`, when given, is told every wait for the
// connection's lock.
SharedStore sqlite_store(SharedConnection connection, SharedWaitObserver waits = nullptr);

} // namespace quorix::db
