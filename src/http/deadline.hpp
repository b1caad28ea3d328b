#pragma once
// The deadline of a connection's current wait. Internal to the server.
//
// Each wait (for a head, a body, a write to make progress, the linger) sets
// its own deadline before it starts and clears it when it ends; when the
// deadline passes first, the socket is closed, which ends the wait with an
// error. Setting and clearing are stores: one timer per connection sleeps
// until the earliest deadline it was asked for and, when it wakes, closes the
// socket if the current wait has run out, sleeps on until the current wait's
// deadline, or goes idle when nothing is waiting. A write's deadline is one
// of progress: it runs out only when the peer has taken no byte of what the
// kernel holds for it since the deadline was set or last moved. Arming and cancelling an
// Asio timer around every wait instead costs a timer-queue insertion, a
// cancellation and a handler through the connection's strand per request,
// a noticeable share of a small request.

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quorix::http {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    // The timer runs on the socket's executor, which must serialise the
    // connection's handlers (a strand).
    explicit Deadline(boost::asio::ip::tcp::socket& socket)
        : socket_(socket), timer_(socket.get_executor()) {}

    // The wait about to start must end within `timeout` from now.
    void start(std::chrono::milliseconds timeout) { start_until(Clock::now() + timeout); }
    // The write about to start must see the peer take bytes within `timeout`,
    // again and again: a wait for room in the send buffer can outlast it
    // while a slow reader drains the buffer's full half.
    void start_write(std::chrono::milliseconds timeout);
    // The wait has ended: nothing is timed until the next start.
    void clear() noexcept {
        deadline_ = Clock::time_point::max();
        progress_timeout_.reset();
    }
    // No more waits. The owner must let the executor run once more (a post)
    // before destroying this, so that a wake-up already queued finds it alive.
    void stop() noexcept; // NOLINT(bugprone-exception-escape): cannot throw, see deadline.cpp
    // Whether a deadline has passed and closed the socket.
    [[nodiscard]] bool expired() const noexcept { return expired_; }

private:
    void start_until(Clock::time_point deadline);
    void sleep_until(Clock::time_point when);
    void wake();
    // Whether the peer took bytes since the last call; then the deadline moves.
    bool peer_took_bytes();

    boost::asio::ip::tcp::socket& socket_;
    boost::asio::steady_timer timer_;
    Clock::time_point deadline_ = Clock::time_point::max();
    std::optional<std::chrono::milliseconds> progress_timeout_; // set for a write
    int unsent_ = 0;             // bytes the kernel had yet to send when last looked at
    bool sleeping_ = false;      // a wake-up is scheduled
    std::uint64_t wake_ups_ = 0; // numbers the wake-ups, so that only the latest acts
    bool stopped_ = false;
    bool expired_ = false;
};

} // namespace quorix::http
