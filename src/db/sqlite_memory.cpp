#include "db/sqlite_memory.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sqlite3.h>

namespace quorix::db {
namespace {

// Compiling one statement makes about a hundred small allocations (syntax
// tree, column names) and frees them when it is finalised; every store
// operation compiles anew. Kept on a per-thread free list per size class, they
// cost a few instructions instead of a trip through malloc, whose own per-size
// cache holds only seven blocks and spills the rest into bins that large
// requests then consolidate.
//
// Each block carries an 8-byte header with its class (or, above the largest
// class, its size); SQLite needs 8-byte alignment only.
constexpr std::size_t header = 8;
constexpr std::size_t class_count = 12;
// Usable sizes of the classes.
constexpr std::array<std::size_t, class_count> class_size = {16,  32,  48,  64,   96,   128,
                                                             256, 512, 768, 1024, 2048, 4096};
// How many free blocks of each class a thread keeps: enough for the busiest
// statement, little memory when idle (under 40 KiB per thread in all).
constexpr std::array<std::uint16_t, class_count> class_keep = {64, 128, 32, 32, 32, 16, 8, 4, 4, 4, 2, 2};
constexpr std::uint64_t big = 0xFFFF; // header tag of a block above every class

struct FreeBlock {
    FreeBlock* next;
};

struct ThreadCache {
    std::array<FreeBlock*, class_count> head{};
    std::array<std::uint16_t, class_count> count{};
    // False once the thread's cache is gone: SQLite may still free blocks
    // during exit (a connection closed by a static destructor).
    bool alive = true;

    ThreadCache() = default;
    ThreadCache(const ThreadCache&) = delete;
    ThreadCache& operator=(const ThreadCache&) = delete;
    ~ThreadCache() {
        for (FreeBlock* block : head) {
            while (block != nullptr) {
                FreeBlock* next = block->next;
                std::free(reinterpret_cast<char*>(block) - header);
                block = next;
            }
        }
        head.fill(nullptr);
        count.fill(0);
        alive = false;
    }
};

thread_local ThreadCache cache;

// The class of every size up to the largest, by 16-byte steps.
constexpr auto class_by_step = [] {
    std::array<std::uint8_t, 4096 / 16 + 1> table{};
    std::size_t c = 0;
    for (std::size_t step = 0; step < table.size(); ++step) {
        while (step * 16 > class_size[c]) {
            ++c;
        }
        table[step] = static_cast<std::uint8_t>(c);
    }
    return table;
}();

std::size_t class_of(std::size_t size) noexcept {
    return size <= 4096 ? class_by_step[(size + 15) / 16] : class_count;
}

std::uint64_t& tag_of(void* block) noexcept {
    return *reinterpret_cast<std::uint64_t*>(static_cast<char*>(block) - header);
}

void* allocate(int n) {
    const auto size = static_cast<std::size_t>(n > 0 ? n : 1);
    const std::size_t c = class_of(size);
    if (c < class_count) {
        if (FreeBlock* block = cache.head[c]; block != nullptr && cache.alive) {
            cache.head[c] = block->next;
            --cache.count[c];
            return block;
        }
        auto* raw = static_cast<char*>(std::malloc(header + class_size[c]));
        if (raw == nullptr) {
            return nullptr;
        }
        *reinterpret_cast<std::uint64_t*>(raw) = c;
        return raw + header;
    }
    auto* raw = static_cast<char*>(std::malloc(header + size));
    if (raw == nullptr) {
        return nullptr;
    }
    // Sizes above the classes: the size itself, shifted past the big tag.
    *reinterpret_cast<std::uint64_t*>(raw) = (static_cast<std::uint64_t>(size) << 16) | big;
    return raw + header;
}

std::size_t usable_size(void* block) noexcept {
    const std::uint64_t tag = tag_of(block);
    return (tag & 0xFFFF) == big ? static_cast<std::size_t>(tag >> 16) : class_size[tag];
}

void release(void* block) {
    if (block == nullptr) {
        return;
    }
    const std::uint64_t tag = tag_of(block);
    if ((tag & 0xFFFF) != big && cache.alive && cache.count[tag] < class_keep[tag]) {
        auto* free_block = static_cast<FreeBlock*>(block);
        free_block->next = cache.head[tag];
        cache.head[tag] = free_block;
        ++cache.count[tag];
        return;
    }
    std::free(static_cast<char*>(block) - header);
}

void* reallocate(void* block, int n) {
    const auto size = static_cast<std::size_t>(n > 0 ? n : 1);
    const std::size_t old_size = usable_size(block);
    if (size <= old_size && class_of(size) == class_of(old_size)) {
        return block;
    }
    void* grown = allocate(n);
    if (grown == nullptr) {
        return nullptr; // SQLite keeps the old block
    }
    std::memcpy(grown, block, size < old_size ? size : old_size);
    release(block);
    return grown;
}

int size_of(void* block) {
    return static_cast<int>(usable_size(block));
}

int round_up(int n) {
    const auto size = static_cast<std::size_t>(n > 0 ? n : 1);
    const std::size_t c = class_of(size);
    return c < class_count ? static_cast<int>(class_size[c]) : (n + 7) & ~7;
}

int init(void*) {
    return SQLITE_OK;
}

void shutdown(void*) {}

} // namespace

bool install_sqlite_memory() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Sanitizer builds keep SQLite on malloc, so they see every block.
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return false;
#endif
#endif
    static sqlite3_mem_methods methods{allocate, release, reallocate, size_of,
                                       round_up, init,    shutdown,   nullptr};
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK;
}

} // namespace quorix::db
