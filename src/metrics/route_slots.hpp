#pragma once
// The values of the `route` label: the patterns of the routes that have
// answered so far, each given a slot (an index into the counts) on its first
// request, and one slot for requests that no route matched. The patterns come
// from the application's route table, never from a request, so there are as
// few as it has routes.

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace quorix::metrics {

class RouteSlots {
public:
    // More routes than the application has.
    static constexpr std::size_t capacity = 16;
    // The slot of requests that no route matched (and, should a table ever
    // hold more routes than the capacity, of those beyond it).
    static constexpr std::size_t unmatched = capacity;
    static constexpr std::size_t count = capacity + 1;
    static constexpr std::string_view unmatched_label = "unmatched";

    // The slot of `pattern`, given it on first sight; an empty pattern is unmatched.
    std::size_t slot(std::string_view pattern);

    // The label of a slot below `count`.
    [[nodiscard]] std::string_view label(std::size_t slot) const noexcept;

    // The slots given so far, from 0: every slot below is a pattern's.
    [[nodiscard]] std::size_t given() const noexcept { return given_.load(std::memory_order_acquire); }

private:
    std::size_t add(std::string_view pattern);

    // A pattern is written once, before `given_` counts it, and never again.
    std::array<std::string, capacity> patterns_;
    std::atomic<std::size_t> given_{0};
    std::mutex adding_;
};

} // namespace quorix::metrics
