#pragma once
// An optional listener for how long the store's calls wait before they can
// run: SQLite's calls for the one connection's lock, PostgreSQL's for a
// pooled connection. A store given none reads no clock for it; the metrics
// (QUORIX_METRICS) give one.

#include <chrono>
#include <memory>

namespace quorix::db {

class WaitObserver {
public:
    WaitObserver() = default;
    WaitObserver(const WaitObserver&) = delete;
    WaitObserver& operator=(const WaitObserver&) = delete;
    virtual ~WaitObserver() = default;

    // Called on the thread of the call that waited, inside the call, once per
    // wait: after the lock or a connection was had, or when none came in
    // time. A call may wait more than once (PostgreSQL tries a failed read
    // again on another connection).
    virtual void waited(std::chrono::steady_clock::duration time) noexcept = 0;

    // A request's wait before its calls, for a thread to make them on (the
    // server's blocking threads, one per pooled PostgreSQL connection, so
    // that waiting for one is waiting for a connection): told on that thread
    // before the calls, and zero after them; counted with the first call in
    // between.
    virtual void waited_before_calls(std::chrono::steady_clock::duration time) noexcept { (void)time; }
};

using SharedWaitObserver = std::shared_ptr<WaitObserver>;

} // namespace quorix::db
