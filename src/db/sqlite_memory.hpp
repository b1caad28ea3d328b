#pragma once
// SQLite's memory: small blocks recycled per thread (see sqlite_memory.cpp).

namespace quorix::db {

// Hands SQLite our allocator. Must run before SQLite initialises (the first
// open); false when SQLite is initialised already and keeps the allocator it
// has.
bool install_sqlite_memory();

} // namespace quorix::db
