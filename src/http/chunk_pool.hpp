#pragma once
// Memory for the chunks of long answers (see Body), straight from the system.
//
// A body's first chunks are small and recycled through one pool that every
// thread shares (a connection's answer may be built on one worker thread and
// released on another), so that the usual long answer writes into pages
// already present instead of faulting in fresh ones. The pool keeps enough
// for as many long answers as the server builds at once: one, while the
// store's calls are made one at a time, else one per thread that makes them. An answer longer than
// the pool continues in large chunks backed by huge pages where the system
// offers them: a few faults for megabytes instead of one per 4 KiB page, and
// one unmapping each when the answer has left, so the process goes back to
// its size before the answer.

#include <cstddef>

namespace quorix::http::chunk_pool {

inline constexpr std::size_t small_chunk_size = std::size_t{64} * 1024;
// Small chunks the pool keeps for each answer built at once: enough for a
// list of a few thousand tasks.
inline constexpr std::size_t kept_chunks = 16;
inline constexpr std::size_t large_chunk_size = std::size_t{2} * 1024 * 1024;

// The size of a body's chunk number `index`: the first `kept_chunks` are
// small, the rest large.
constexpr std::size_t chunk_size(std::size_t index) noexcept {
    return index < kept_chunks ? small_chunk_size : large_chunk_size;
}

// A chunk of `size` bytes (small_chunk_size or large_chunk_size): a small
// one from the pool when it has one, else a new mapping. Throws
// std::bad_alloc when the system has no memory.
char* take(std::size_t size);

// Returns a chunk that take(size) gave: a small one to the pool while it has
// room, anything else to the system. Any thread may give back any chunk.
void give_back(char* chunk, std::size_t size) noexcept;

// Lets the pool keep kept_chunks small chunks for each of `answers` answers
// (at least one) built at once; it keeps enough for one until told
// otherwise. Chunks past a smaller bound go back to the system. Throws
// std::bad_alloc when the system has no memory.
void keep_for_answers(std::size_t answers);

// Small chunks in the pool right now.
std::size_t kept() noexcept;
// Chunks taken and not given back, of every size and thread.
std::size_t in_use() noexcept;

} // namespace quorix::http::chunk_pool
