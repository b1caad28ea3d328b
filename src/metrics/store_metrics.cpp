/*
 * Times the store's calls on each thread and counts them by operation and outcome, splitting each
 * call's time into the waits the store reports and the rest. count() sets CurrentCall so that
 * waited() on the same thread adds into the call's local wait, which starts from any wait given by
 * waited_before_calls. record() then writes into the calling thread's own block. collect() sums
 * all blocks and shows an operation's series only once any of its outcomes has a call.
 */
#include "metrics/store_metrics.hpp"

#include <algorithm>
#include <cstdint>

namespace quorix::metrics {
namespace {

std::chrono::microseconds in_microseconds(std::chrono::steady_clock::duration time) noexcept {
    return std::chrono::duration_cast<std::chrono::microseconds>(time);
}

} // namespace

// Null outside count(), so a wait the store reports at such a time is dropped.
thread_local std::chrono::steady_clock::duration* StoreMetrics::CurrentCall::wait_ = nullptr;
// Taken and reset to zero by the next count() on this thread.
thread_local std::chrono::steady_clock::duration StoreMetrics::CurrentCall::before_{};

void StoreMetrics::waited_before_calls(std::chrono::steady_clock::duration time) noexcept {
    // Replaces rather than adds: of two reports before one call, only the last counts.
    CurrentCall::before_ = time;
}

void StoreMetrics::waited(std::chrono::steady_clock::duration time) noexcept {
    if (auto* wait = CurrentCall::wait_; wait != nullptr) {
        *wait += time;
    }
}

void StoreMetrics::record(StoreOperation operation, std::size_t outcome,
                          std::chrono::steady_clock::duration took,
                          std::chrono::steady_clock::duration waited) {
    Block& block = blocks_.local();
    const auto op = static_cast<std::size_t>(operation);
    // The times before the call: a scrape reads the calls first, so that it
    // never shows a call without its times.
    block.waits[op].observe(in_microseconds(waited));
    // A wait longer than the measured call would give a negative own time, so it is clamped at
    // zero.
    block.durations[op].observe(in_microseconds(std::max(took - waited, took.zero())));
    block.calls[op][outcome].add(1);
}

void StoreMetrics::collect(Exposition& out) const {
    std::array<std::array<std::uint64_t, outcomes>, operations> calls{};
    std::array<TimeHistogramTotals, operations> waits{};
    std::array<TimeHistogramTotals, operations> durations{};
    // Each pass holds the block list's lock, so no block is added while it runs.
    blocks_.for_each([&](const Block& block) {
        for (std::size_t op = 0; op < operations; ++op) {
            for (std::size_t outcome = 0; outcome < outcomes; ++outcome) {
                calls[op][outcome] += block.calls[op][outcome].get();
            }
        }
    });
    blocks_.for_each([&](const Block& block) {
        for (std::size_t op = 0; op < operations; ++op) {
            waits[op].add(block.waits[op]);
            durations[op].add(block.durations[op]);
        }
    });
    // The store label is fixed for each object, so one StoreMetrics serves one store.
    const std::string_view store = store_labels[static_cast<std::size_t>(store_)];
    // An operation counts as called if any of its outcomes is non-zero, e.g. one failed
    // delete_task shows all its outcomes, with 0 for ok.
    const auto called = [&](std::size_t op) {
        return std::any_of(calls[op].begin(), calls[op].end(), [](std::uint64_t n) { return n != 0; });
    };

    out.family("quorix_store_operations_total", Type::counter,
               "Calls of the task store, by store, operation and outcome: ok, not_found, or the kind of the "
               "store's error.");
    for (std::size_t op = 0; op < operations; ++op) {
        if (!called(op)) {
            continue;
        }
        for (std::size_t outcome = 0; outcome < outcomes; ++outcome) {
            out.sample("quorix_store_operations_total",
                       {{"store", store},
                        {"operation", store_operation_labels[op]},
                        {"outcome", store_outcome_labels[outcome]}},
                       calls[op][outcome]);
        }
    }
    out.family(
        "quorix_store_wait_seconds", Type::histogram,
        "Time a store call waited before it could run: for the SQLite connection's lock, or for a pooled "
        "PostgreSQL connection; by store and operation.");
    for (std::size_t op = 0; op < operations; ++op) {
        if (called(op)) {
            out.histogram("quorix_store_wait_seconds",
                          {{"store", store}, {"operation", store_operation_labels[op]}}, waits[op]);
        }
    }
    out.family("quorix_store_operation_duration_seconds", Type::histogram,
               "Time of a store call once it could run, its wait excluded, by store and operation.");
    for (std::size_t op = 0; op < operations; ++op) {
        if (called(op)) {
            out.histogram("quorix_store_operation_duration_seconds",
                          {{"store", store}, {"operation", store_operation_labels[op]}}, durations[op]);
        }
    }
}

} // namespace quorix::metrics
