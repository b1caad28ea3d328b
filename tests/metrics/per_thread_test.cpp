// Counts kept per thread: threads counting at once lose nothing, each thread
// keeps its one block, and two objects never share a block.

#include "metrics/per_thread.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "metrics/counter.hpp"

namespace quorix::metrics {
namespace {

struct Block {
    Counter count;
};

std::uint64_t sum(const PerThread<Block>& blocks, std::size_t* block_count = nullptr) {
    std::uint64_t total = 0;
    std::size_t seen = 0;
    blocks.for_each([&](const Block& block) {
        total += block.count.get();
        ++seen;
    });
    if (block_count != nullptr) {
        *block_count = seen;
    }
    return total;
}

TEST(PerThread, ThreadsCountingAtOnceLoseNothing) {
    constexpr int threads = 4;
    constexpr int additions = 200'000;
    PerThread<Block> blocks;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&blocks] {
            for (int i = 0; i < additions; ++i) {
                blocks.local().count.add(1);
            }
        });
    }
    // A reader meanwhile sees the sum grow, never shrink.
    std::uint64_t last = 0;
    for (int i = 0; i < 100; ++i) {
        const auto now = sum(blocks);
        EXPECT_GE(now, last);
        last = now;
    }
    for (auto& worker : workers) {
        worker.join();
    }
    std::size_t block_count = 0;
    EXPECT_EQ(sum(blocks, &block_count), std::uint64_t{threads} * additions);
    EXPECT_EQ(block_count, static_cast<std::size_t>(threads));
}

TEST(PerThread, EachObjectHasBlocksOfItsOwn) {
    auto first = std::make_unique<PerThread<Block>>();
    first->local().count.add(5);
    PerThread<Block> second;
    second.local().count.add(7);
    first->local().count.add(1);
    EXPECT_EQ(sum(*first), 6u);
    EXPECT_EQ(sum(second), 7u);
    // An object made where another was is new to every thread.
    first.reset();
    auto third = std::make_unique<PerThread<Block>>();
    third->local().count.add(2);
    EXPECT_EQ(sum(*third), 2u);
    std::size_t block_count = 0;
    EXPECT_EQ(sum(second, &block_count), 7u);
    EXPECT_EQ(block_count, 1u);
}

} // namespace
} // namespace quorix::metrics
