#pragma once
// The deadline of a connection's current wait. Internal to the server.
//
// Each wait (for a head, a body, the linger) sets its own deadline before it
// starts and clears it when it ends; when the deadline passes first, the
// socket is closed, which ends the wait with an error. Setting and clearing
// are stores: one timer per connection sleeps until the earliest deadline it
// was asked for and, when it wakes, closes the socket if the current wait has
// run out, sleeps on until the current wait's deadline, or goes idle when
// nothing is waiting. Arming and cancelling an Asio timer around every wait
// instead costs a timer-queue insertion, a cancellation and a handler through
// the connection's strand per request, a noticeable share of a small request.
//
// An answer that waits for its client is watched instead: the timer looks at
// what the client has taken, often enough to tell when it took its last byte,
// and gives the answer up when the client took nothing for the write timeout,
// or when, after the grace, it has taken less than the minimum rate on
// average; or at once when the budget for unsent answers gives it up.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quorix::http {

// How the writing of an answer is judged (see ServerSettings).
struct WriteLimits {
    std::chrono::milliseconds timeout{}; // no byte taken for this long
    std::size_t min_rate = 0;            // bytes a second on average; 0: none
    std::chrono::milliseconds min_rate_grace{};
};

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    // What closed the socket.
    enum class Cut : std::uint8_t { none, deadline, rate, budget };

    // The timer runs on the socket's executor, which must serialise the
    // connection's handlers (a strand).
    explicit Deadline(boost::asio::ip::tcp::socket& socket)
        : socket_(socket), timer_(socket.get_executor()) {}

    // The wait about to start must end within `timeout` from now.
    void start(std::chrono::milliseconds timeout) { start_until(Clock::now() + timeout); }
    // An answer of which `handed` bytes are with the system goes on as its
    // client takes it, judged by `limits`. What the client has taken of it
    // is published to `taken` (see AnswerBudget) when given.
    void start_answer(const WriteLimits& limits, std::size_t handed,
                      std::atomic<std::size_t>* taken = nullptr);
    // `bytes` more of the answer are with the system.
    void handed(std::size_t bytes) noexcept {
        if (write_) {
            write_->handed += static_cast<std::int64_t>(bytes);
        }
    }
    // The wait has ended: nothing is timed until the next start.
    void clear() noexcept {
        deadline_ = Clock::time_point::max();
        write_.reset();
    }
    // The answer being written is given up now (its memory is wanted); no
    // effect when none is.
    void give_up();
    // No more waits. The owner must let the executor run once more (a post)
    // before destroying this, so that a wake-up already queued finds it alive.
    void stop() noexcept; // NOLINT(bugprone-exception-escape): cannot throw, see deadline.cpp
    // Whether, and why, the socket was closed.
    [[nodiscard]] bool expired() const noexcept { return cut_ != Cut::none; }
    [[nodiscard]] Cut cut() const noexcept { return cut_; }

private:
    // An answer being written.
    struct Write {
        WriteLimits limits;
        Clock::duration look_every{};
        Clock::time_point began{};
        Clock::time_point last_taken{};
        std::int64_t handed = 0;        // bytes of the answer handed to the system
        std::int64_t sent_at_start = 0; // handed minus unsent when it began
        std::int64_t sent = 0;          // the same, when last looked at
        std::atomic<std::size_t>* published = nullptr;

        // Tells the answer budget what the client has taken, when it asks.
        void publish(std::int64_t taken) const noexcept;
    };

    void start_until(Clock::time_point deadline);
    void sleep_until(Clock::time_point when);
    void wake();
    void close(Cut cut);
    // Looks at what the client has taken; the reason to give the answer up,
    // if any. Else the next look is scheduled in deadline_.
    Cut judge(Write& write, Clock::time_point now);

    boost::asio::ip::tcp::socket& socket_;
    boost::asio::steady_timer timer_;
    Clock::time_point deadline_ = Clock::time_point::max();
    std::optional<Write> write_;
    bool sleeping_ = false;      // a wake-up is scheduled
    std::uint64_t wake_ups_ = 0; // numbers the wake-ups, so that only the latest acts
    bool stopped_ = false;
    Cut cut_ = Cut::none;
};

} // namespace quorix::http
