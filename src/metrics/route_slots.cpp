/*
 * Gives route patterns their slots: lookups scan the published patterns without a lock, and only a
 * miss takes the lock to add one.
 */
#include "metrics/route_slots.hpp"

namespace quorix::metrics {

std::size_t RouteSlots::slot(std::string_view pattern) {
    if (pattern.empty()) {
        return unmatched;
    }
    // The acquire in given() ensures each pattern below this count is fully written before it is
    // compared here.
    const std::size_t known = given();
    for (std::size_t i = 0; i < known; ++i) {
        if (patterns_[i] == pattern) {
            return i;
        }
    }
    return add(pattern);
}

std::size_t RouteSlots::add(std::string_view pattern) {
    std::lock_guard lock(adding_);
    // Another thread may have added it meanwhile.
    const std::size_t known = given_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < known; ++i) {
        if (patterns_[i] == pattern) {
            return i;
        }
    }
    // Once all 16 slots are given, new patterns share the unmatched slot.
    if (known == capacity) {
        return unmatched;
    }
    patterns_[known] = std::string(pattern);
    given_.store(known + 1, std::memory_order_release);
    return known;
}

std::string_view RouteSlots::label(std::size_t slot) const noexcept {
    return slot < capacity ? std::string_view(patterns_[slot]) : unmatched_label;
}

} // namespace quorix::metrics
