#pragma once
// The metrics of the task store: its calls by operation and outcome, how
// long each waited for the store (SQLite's lock; a pooled PostgreSQL
// connection, or one of the threads that make its calls, one per
// connection), and its own time after that. Counted by the store that
// metrics/counted_store.hpp puts in front of the real one, each worker in a
// block of its own; the store reports its waits here, as the wait observer.
//
//   quorix_store_operations_total{store,operation,outcome}
//   quorix_store_wait_seconds{store,operation}                 histogram
//   quorix_store_operation_duration_seconds{store,operation}   histogram, the wait excluded
//
// An operation's series appear with its first call, in every outcome at once.

#include <array>
#include <chrono>
#include <cstddef>
#include <utility>

#include "db/store_error.hpp"
#include "db/wait_observer.hpp"
#include "metrics/counter.hpp"
#include "metrics/exposition.hpp"
#include "metrics/per_thread.hpp"
#include "metrics/store_labels.hpp"
#include "metrics/time_histogram.hpp"

namespace quorix::metrics {

class StoreMetrics final : public db::WaitObserver {
public:
    explicit StoreMetrics(StoreKind store) noexcept : store_(store) {}

    // Runs `run`, one call of the store, on this thread and counts it: the
    // waits the store reports meanwhile are its wait, the rest of its time
    // its own.
    template <typename Run> auto count(StoreOperation operation, Run&& run) {
        using Clock = std::chrono::steady_clock;
        Clock::duration waited = std::exchange(CurrentCall::before_, Clock::duration{});
        const CurrentCall current(waited);
        const auto start = Clock::now();
        auto result = run();
        record(operation, outcome_slot(result), Clock::now() - start, waited);
        return result;
    }

    // Adds to the wait of the call counted on this thread (none outside one).
    void waited(std::chrono::steady_clock::duration time) noexcept override;
    // The wait of the next call counted on this thread starts with `time`.
    void waited_before_calls(std::chrono::steady_clock::duration time) noexcept override;

    // Writes the families above.
    void collect(Exposition& out) const;

private:
    static constexpr std::size_t operations = store_operation_labels.size();
    static constexpr std::size_t outcomes = store_outcome_labels.size();

    // Where the waits of the call in progress on this thread add up: in the
    // frame of count(), and only while it runs.
    class CurrentCall {
    public:
        explicit CurrentCall(std::chrono::steady_clock::duration& waited) noexcept { wait_ = &waited; }
        CurrentCall(const CurrentCall&) = delete;
        CurrentCall& operator=(const CurrentCall&) = delete;
        ~CurrentCall() { wait_ = nullptr; }

    private:
        friend class StoreMetrics;
        static thread_local std::chrono::steady_clock::duration* wait_;
        // A wait before the call (see waited_before_calls).
        static thread_local std::chrono::steady_clock::duration before_;
    };

    void record(StoreOperation operation, std::size_t outcome, std::chrono::steady_clock::duration took,
                std::chrono::steady_clock::duration waited);

    // One worker's counts, on cache lines of their own.
    struct alignas(64) Block {
        std::array<std::array<Counter, outcomes>, operations> calls{};
        std::array<TimeHistogram, operations> waits{};
        std::array<TimeHistogram, operations> durations{};
    };

    StoreKind store_;
    PerThread<Block> blocks_;
};

} // namespace quorix::metrics
