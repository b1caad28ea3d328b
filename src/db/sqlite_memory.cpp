#include "db/sqlite_memory.hpp"

#include <cstddef>

#include <mimalloc.h>
#include <sqlite3.h>

namespace quorix::db {
namespace {

// Compiling one statement makes about a hundred small allocations and frees
// them when it is finalised, and every store operation compiles anew. glibc's
// malloc makes that a large share of a point read; mimalloc's per-thread free
// lists serve them in a few instructions. SQLite's own lookaside memory would
// too, but Debian builds SQLite without it (SQLITE_OMIT_LOOKASIDE).
//
// Linking Debian's mimalloc makes it the allocator of the whole process as
// well; naming its functions here keeps SQLite on it where a sanitizer takes
// malloc over. SQLite never asks for 0 or fewer bytes.
void* allocate(int size) {
    return mi_malloc(static_cast<std::size_t>(size));
}

void release(void* block) {
    mi_free(block);
}

void* reallocate(void* block, int size) {
    return mi_realloc(block, static_cast<std::size_t>(size));
}

int size_of(void* block) {
    return static_cast<int>(mi_usable_size(block));
}

int round_up(int size) {
    return static_cast<int>(mi_good_size(static_cast<std::size_t>(size)));
}

int init(void*) {
    return SQLITE_OK;
}

void shutdown(void*) {}

} // namespace

bool install_sqlite_memory() {
    static sqlite3_mem_methods methods{allocate, release, reallocate, size_of,
                                       round_up, init,    shutdown,   nullptr};
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK;
}

} // namespace quorix::db
