#include "http/chunk_pool.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include <sanitizer/asan_interface.h>

namespace quorix::http::chunk_pool {
namespace {

struct Pool {
    std::mutex mutex;
    // Room for every chunk it may keep; the first `count` are kept.
    std::vector<char*> chunks = std::vector<char*>(kept_chunks);
    std::size_t count = 0;
};

// Never destroyed: a body that lives until the process exits (a static one)
// still gives its chunks back to a working pool.
Pool& pool() {
    static Pool* const instance = new Pool;
    return *instance;
}

std::atomic<std::size_t> taken{0};

char* map(std::size_t size) {
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        throw std::bad_alloc();
    }
    return static_cast<char*>(mapped);
}

// A huge page covers only an aligned range: twice the size is mapped and
// everything outside the aligned chunk unmapped again (untouched, so
// unmapping it is cheap). Where the system gives no huge pages the chunk is
// ordinary memory.
char* map_large() {
    char* const mapped = map(2 * large_chunk_size);
    const auto address = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (address + large_chunk_size - 1) & ~(std::uintptr_t{large_chunk_size} - 1);
    char* const chunk = mapped + (aligned - address);
    if (chunk > mapped) {
        ::munmap(mapped, static_cast<std::size_t>(chunk - mapped));
    }
    char* const end = chunk + large_chunk_size;
    if (end < mapped + 2 * large_chunk_size) {
        ::munmap(end, static_cast<std::size_t>(mapped + 2 * large_chunk_size - end));
    }
    ::madvise(chunk, large_chunk_size, MADV_HUGEPAGE);
    return chunk;
}

char* from_pool() noexcept {
    Pool& kept = pool();
    const std::lock_guard lock(kept.mutex);
    if (kept.count == 0) {
        return nullptr;
    }
    char* const chunk = kept.chunks[--kept.count];
    ASAN_UNPOISON_MEMORY_REGION(chunk, small_chunk_size);
    return chunk;
}

bool into_pool(char* chunk) noexcept {
    Pool& kept = pool();
    const std::lock_guard lock(kept.mutex);
    if (kept.count == kept.chunks.size()) {
        return false;
    }
    // A kept chunk belongs to no body: under AddressSanitizer, touching it
    // is reported as a use after free.
    ASAN_POISON_MEMORY_REGION(chunk, small_chunk_size);
    kept.chunks[kept.count++] = chunk;
    return true;
}

} // namespace

char* take(std::size_t size) {
    char* chunk = size == small_chunk_size ? from_pool() : nullptr;
    if (chunk == nullptr) {
        chunk = size == small_chunk_size ? map(size) : map_large();
    }
    taken.fetch_add(1, std::memory_order_relaxed);
    return chunk;
}

void give_back(char* chunk, std::size_t size) noexcept {
    taken.fetch_sub(1, std::memory_order_relaxed);
    if (size != small_chunk_size || !into_pool(chunk)) {
        ::munmap(chunk, size);
    }
}

void keep_for_answers(std::size_t answers) {
    Pool& kept = pool();
    const std::lock_guard lock(kept.mutex);
    const std::size_t bound = std::max<std::size_t>(answers, 1) * kept_chunks;
    for (; kept.count > bound; --kept.count) {
        char* const chunk = kept.chunks[kept.count - 1];
        ASAN_UNPOISON_MEMORY_REGION(chunk, small_chunk_size); // its address may be mapped again
        ::munmap(chunk, small_chunk_size);
    }
    kept.chunks.resize(bound);
}

std::size_t kept() noexcept {
    Pool& kept = pool();
    const std::lock_guard lock(kept.mutex);
    return kept.count;
}

std::size_t in_use() noexcept {
    return taken.load(std::memory_order_relaxed);
}

} // namespace quorix::http::chunk_pool
