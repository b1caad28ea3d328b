#include "metrics/per_thread.hpp"

#include <atomic>

namespace quorix::metrics {

std::uint64_t next_per_thread_id() noexcept {
    // 0 is no object: a thread's first look never matches.
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

} // namespace quorix::metrics
