#pragma once
// The one SQLite connection of the process, shared by reference count.

#include <memory>

namespace quorix::db {

// One open connection and the mutual-exclusion lock that guards every use of
// it (defined in db/sqlite.hpp). Store operations lock it themselves.
class Connection;

// Closed when the last reference goes.
using SharedConnection = std::shared_ptr<Connection>;

} // namespace quorix::db
