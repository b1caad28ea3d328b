#include "metrics/time_histogram.hpp"

#include <algorithm>
#include <bit>
#include <numeric>

namespace quorix::metrics {
namespace {

// For each bit width of a time, the first bucket that can hold a time of that
// width. The bounds at least double from one to the next, so the scan from
// there takes a step or two.
constexpr std::array<std::uint8_t, 65> first_bucket = [] {
    std::array<std::uint8_t, 65> first{};
    for (std::size_t width = 0; width < first.size(); ++width) {
        const std::uint64_t smallest = width == 0 ? 0 : std::uint64_t{1} << (width - 1);
        std::size_t bucket = 0;
        while (bucket < time_bounds_us.size() && smallest > time_bounds_us[bucket]) {
            ++bucket;
        }
        first[width] = static_cast<std::uint8_t>(bucket);
    }
    return first;
}();

} // namespace

void TimeHistogram::observe(std::chrono::microseconds time) noexcept {
    const auto us = static_cast<std::uint64_t>(std::max<std::chrono::microseconds::rep>(time.count(), 0));
    std::size_t bucket = first_bucket[static_cast<std::size_t>(std::bit_width(us))];
    while (bucket < time_bounds_us.size() && us > time_bounds_us[bucket]) {
        ++bucket;
    }
    buckets_[bucket].add(1);
    sum_us_.add(us);
}

void TimeHistogramTotals::add(const TimeHistogram& histogram) noexcept {
    // The sum is read first: a time observed meanwhile is then counted in
    // its bucket without its part of the sum, never the other way round.
    sum_us += histogram.sum_us();
    const auto& cells = histogram.buckets();
    for (std::size_t i = 0; i < cells.size(); ++i) {
        buckets[i] += cells[i].get();
    }
}

std::uint64_t TimeHistogramTotals::count() const noexcept {
    return std::accumulate(buckets.begin(), buckets.end(), std::uint64_t{0});
}

} // namespace quorix::metrics
