#include "db/sqlite_memory.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sanitizer/asan_interface.h>
#include <sqlite3.h>

namespace quorix::db {
namespace {

// Every store operation compiles its statement anew, and a compile makes many
// small allocations that the statement's finalisation frees again. Each thread
// keeps the freed blocks on a free list per size class and hands them out
// again in a few instructions, where glibc's malloc takes a much longer path.
// SQLite's own lookaside memory would do the same, but Debian's SQLite is built
// without it; Debian's mimalloc comes only as the whole process's malloc,
// which keeps freed memory from the system and hides blocks from
// AddressSanitizer.
//
// A block is malloc's memory behind an 8-byte header holding its usable size;
// SQLite needs 8-byte alignment only. Under AddressSanitizer a block is
// poisoned while it sits in a free list, so a use after free is still caught.
constexpr std::size_t header = 8;
constexpr std::size_t class_count = 12;
constexpr std::array<std::size_t, class_count> class_size = {16,  32,  48,  64,   96,   128,
                                                             256, 512, 768, 1024, 2048, 4096};
// Free blocks a thread keeps per class: enough for the busiest statement,
// little memory when idle.
constexpr std::array<std::uint16_t, class_count> class_keep = {64, 128, 32, 32, 32, 16, 8, 4, 4, 4, 2, 2};

// The class of every usable size up to the largest class, by 16-byte steps.
constexpr auto class_by_step = [] {
    std::array<std::uint8_t, class_size.back() / 16 + 1> table{};
    std::size_t c = 0;
    for (std::size_t step = 0; step < table.size(); ++step) {
        while (step * 16 > class_size[c]) {
            ++c;
        }
        table[step] = static_cast<std::uint8_t>(c);
    }
    return table;
}();

// class_count for the sizes above every class.
std::size_t class_of(std::size_t size) noexcept {
    return size <= class_size.back() ? class_by_step[(size + 15) / 16] : class_count;
}

// What a request of n bytes gets: its class's size, or above the largest
// class n rounded up to 8.
struct Fit {
    std::size_t c;
    std::size_t size;
};

Fit fit(int n) noexcept {
    const auto size = static_cast<std::size_t>(n > 0 ? n : 1);
    const std::size_t c = class_of(size);
    return {c, c < class_count ? class_size[c] : (size + 7) & ~std::size_t{7}};
}

char* raw_of(void* block) noexcept {
    return static_cast<char*>(block) - header;
}

std::size_t usable_size(void* block) noexcept {
    std::uint64_t size = 0;
    std::memcpy(&size, raw_of(block), header);
    return static_cast<std::size_t>(size);
}

// The block in malloc's memory `raw` (nullptr when malloc failed) with its
// header written.
void* with_header(void* raw, std::size_t size) noexcept {
    if (raw == nullptr) {
        return nullptr;
    }
    const auto tag = static_cast<std::uint64_t>(size);
    std::memcpy(raw, &tag, header);
    return static_cast<char*>(raw) + header;
}

struct FreeBlock {
    FreeBlock* next;
};

// A thread's free lists. Trivially destructible, so they stay valid to the
// very end of the thread, also after its thread_local destructors ran.
struct FreeLists {
    std::array<FreeBlock*, class_count> head;
    std::array<std::uint16_t, class_count> count;
    enum class State : std::uint8_t { fresh, keeping, closed } state;

    void* pop(std::size_t c) noexcept {
        FreeBlock* block = head[c];
        ASAN_UNPOISON_MEMORY_REGION(block, class_size[c]);
        head[c] = block->next;
        --count[c];
        return block;
    }

    void push(std::size_t c, void* block) noexcept {
        auto* free_block = static_cast<FreeBlock*>(block);
        free_block->next = head[c];
        head[c] = free_block;
        ++count[c];
        ASAN_POISON_MEMORY_REGION(block, class_size[c]);
    }
};

constinit thread_local FreeLists lists{};

// Gives a thread's kept blocks back to malloc when the thread ends.
struct Closer {
    Closer() = default;
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer() {
        for (std::size_t c = 0; c < class_count; ++c) {
            while (lists.head[c] != nullptr) {
                std::free(raw_of(lists.pop(c)));
            }
        }
        lists.state = FreeLists::State::closed;
    }
    void arm() noexcept {}
};

thread_local Closer closer;

// Whether this thread may start keeping blocks: not once it has ended (SQLite
// may free blocks after that, from a connection closed by a static
// destructor). Arms the thread's Closer.
[[gnu::noinline]] bool start_keeping() noexcept {
    if (lists.state == FreeLists::State::closed) {
        return false;
    }
    closer.arm(); // constructs it, so its destructor runs when the thread ends
    lists.state = FreeLists::State::keeping;
    return true;
}

void* allocate(int n) {
    const Fit f = fit(n);
    if (f.c < class_count && lists.head[f.c] != nullptr) {
        return lists.pop(f.c);
    }
    return with_header(std::malloc(header + f.size), f.size);
}

void release(void* block) {
    if (block == nullptr) {
        return;
    }
    const std::size_t c = class_of(usable_size(block));
    if (c < class_count && lists.count[c] < class_keep[c] &&
        (lists.state == FreeLists::State::keeping || start_keeping())) {
        lists.push(c, block);
        return;
    }
    std::free(raw_of(block));
}

void* reallocate(void* block, int n) {
    const std::size_t old_size = usable_size(block);
    const Fit f = fit(n);
    if (f.size == old_size) {
        return block;
    }
    if (f.c == class_count && class_of(old_size) == class_count) {
        // Above the classes malloc may grow or shrink the block in place.
        return with_header(std::realloc(raw_of(block), header + f.size), f.size);
    }
    void* moved = allocate(n);
    if (moved == nullptr) {
        return nullptr; // SQLite keeps the old block
    }
    std::memcpy(moved, block, f.size < old_size ? f.size : old_size);
    release(block);
    return moved;
}

int size_of(void* block) {
    return static_cast<int>(usable_size(block));
}

int round_up(int n) {
    return static_cast<int>(fit(n).size);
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
