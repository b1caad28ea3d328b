#pragma once
// Counts kept per thread and summed when read, so that the workers never
// write the same memory: each thread that counts gets a block of its own on
// its first count and adds to it from then on, while a scrape reads every
// block. Blocks live as long as the PerThread object (their counts stay when
// their thread ends); there is one per thread that ever counted, which for
// the server is one per worker.

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quorix::metrics {

// Every PerThread object gets a number of its own, never reused, by which a
// thread recognises the block it holds.
std::uint64_t next_per_thread_id() noexcept;

template <typename Block> class PerThread {
public:
    PerThread() = default;
    PerThread(const PerThread&) = delete;
    PerThread& operator=(const PerThread&) = delete;
    ~PerThread() = default;

    // The calling thread's block.
    Block& local() {
        // The thread's last block, of whichever object of this type it
        // counted in last; the server has one, so this holds after the first call.
        thread_local Last last;
        if (last.owner == id_) {
            return *last.block;
        }
        return find_or_add(last);
    }

    // Calls `visit` with every block, while no block is added.
    template <typename Visit> void for_each(Visit&& visit) const {
        std::lock_guard lock(mutex_);
        for (const auto& entry : blocks_) {
            visit(static_cast<const Block&>(*entry.second));
        }
    }

private:
    struct Last {
        std::uint64_t owner = 0;
        Block* block = nullptr;
    };

    Block& find_or_add(Last& last) {
        const auto thread = std::this_thread::get_id();
        std::lock_guard lock(mutex_);
        Block* block = nullptr;
        for (const auto& entry : blocks_) {
            if (entry.first == thread) {
                block = entry.second.get();
            }
        }
        if (block == nullptr) {
            block = blocks_.emplace_back(thread, std::make_unique<Block>()).second.get();
        }
        last = Last{id_, block};
        return *block;
    }

    const std::uint64_t id_ = next_per_thread_id();
    mutable std::mutex mutex_;
    std::vector<std::pair<std::thread::id, std::unique_ptr<Block>>> blocks_;
};

} // namespace quorix::metrics
