#pragma once
// Histograms of times: how long requests took, how long store calls waited
// and took. Times are counted in whole microseconds and shown in seconds. One
// thread counts into its own TimeHistogram (a count per bucket, not
// cumulative, and the sum); a scrape adds them up in TimeHistogramTotals.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "metrics/counter.hpp"

namespace quorix::metrics {

// The upper bounds of the buckets, in microseconds: from a quick lookup to
// past the 5 s that the store waits for its lock. A last bucket, +Inf, takes
// what lies beyond.
inline constexpr std::array<std::uint64_t, 18> time_bounds_us = {
    25,     50,     100,     250,     500,     1'000,     2'500,     5'000,     10'000,
    25'000, 50'000, 100'000, 250'000, 500'000, 1'000'000, 2'500'000, 5'000'000, 10'000'000,
};
inline constexpr std::size_t time_buckets = time_bounds_us.size() + 1;

class TimeHistogram {
public:
    // Only from the thread that owns it.
    void observe(std::chrono::microseconds time) noexcept;

    [[nodiscard]] const std::array<Counter, time_buckets>& buckets() const noexcept { return buckets_; }
    [[nodiscard]] std::uint64_t sum_us() const noexcept { return sum_us_.get(); }

private:
    std::array<Counter, time_buckets> buckets_{};
    Counter sum_us_;
};

struct TimeHistogramTotals {
    std::array<std::uint64_t, time_buckets> buckets{}; // per bucket, not cumulative
    std::uint64_t sum_us = 0;

    void add(const TimeHistogram& histogram) noexcept;
    [[nodiscard]] std::uint64_t count() const noexcept;
};

} // namespace quorix::metrics
