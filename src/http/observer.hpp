#pragma once
// What the server tells an observer (the operator's log, the metrics) about
// its connections: every connection opened and closed, every answered
// request, every connection that a deadline closed and every request that the
// HTTP layer refused. Plain values, valid for the duration of the call.
// Without an observer the server does none of this work.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/message.hpp"

namespace quorix::http {

// The wait that a deadline ended. An answer's writing ends by the write
// deadline (its client took nothing for that long), by the minimum rate (it
// took too little on average) or by the budget for unsent answers (its
// memory was wanted, and its client was the slowest).
enum class Wait : std::uint8_t { head, body, write, rate, budget };

struct Answered {
    std::string_view peer{}; // the client's "address:port"
    std::string_view method{};
    std::string_view target{}; // as sent
    unsigned status = 0;
    std::size_t body_bytes = 0; // of the answer, as sent (none for HEAD, 204, 304)
    // From the complete request head to the last byte of the answer handed
    // to the system, or to the moment the answer was given up.
    std::chrono::microseconds duration{};
    bool complete = true;             // false: the answer was not written whole
    const Failure* failure = nullptr; // the application's cause of a 500
    // The pattern of the route that answered ("/tasks/{id}"); empty when
    // none matched. One of the application's few patterns, whatever the
    // target, viewed where the route table keeps it: a pattern is always at
    // the same place while the server serves.
    std::string_view route{};
};

struct TimedOut {
    std::string_view peer{};
    Wait wait = Wait::head;
    // A head wait on which no byte of a request had come: an unused or idle
    // persistent connection, closed as a matter of course.
    bool idle = false;
    // The request whose body or answer was awaited; empty for a head wait.
    std::string_view method{};
    std::string_view target{};
};

struct Refused {
    std::string_view peer{};
    unsigned status = 0;       // the answer sent before closing; 0 for none
    std::string_view reason{}; // why, in a few words
    // The request, when its head was read (a malformed body); else empty.
    std::string_view method{};
    std::string_view target{};
};

// Called on the worker that serves the connection: must be safe to call from
// several threads at once, and quick.
class Observer {
public:
    virtual ~Observer() = default;
    virtual void answered(const Answered& event) = 0;
    virtual void timed_out(const TimedOut& event) = 0;
    virtual void refused(const Refused& event) = 0;
    // A connection was accepted, and later ended (closed by either side, a
    // deadline or a failure): one `closed` for every `opened`. Observers that
    // do not count connections leave these alone.
    virtual void opened() {}
    virtual void closed() {}
};

} // namespace quorix::http
