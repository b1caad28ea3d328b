#pragma once
// A count that one thread adds to and any thread reads: the cell of the
// per-thread blocks (per_thread.hpp). With a single writer, an addition is a
// load and a store, without the locked instruction of an atomic increment.
// The store releases and the read acquires, so a reader that sees a count
// also sees every count its writer (or a thread that went before it) made
// earlier: a connection's closing is never seen without its opening.

#include <atomic>
#include <cstdint>

namespace quorix::metrics {

class Counter {
public:
    // Only from the thread that owns the block.
    void add(std::uint64_t amount) noexcept {
        value_.store(value_.load(std::memory_order_relaxed) + amount, std::memory_order_release);
    }
    [[nodiscard]] std::uint64_t get() const noexcept { return value_.load(std::memory_order_acquire); }

private:
    std::atomic<std::uint64_t> value_{0};
};

} // namespace quorix::metrics
