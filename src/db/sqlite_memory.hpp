#pragma once
// SQLite's memory: mimalloc's (see sqlite_memory.cpp).

namespace quorix::db {

// Hands SQLite mimalloc's allocation functions. Must run before SQLite
// initialises (the first open); false when SQLite is initialised already and
// keeps the allocator it has.
bool install_sqlite_memory();

} // namespace quorix::db
