#pragma once
// The process-wide budget for the memory of answers that wait for their
// clients. Internal to the server.
//
// An answer that the socket does not take at once is held until its client
// has taken it. Whenever an answer begins to wait and the answers waiting
// together pass the budget, the answers whose clients take them slowest are
// given up (their connections closed, their memory released) until the rest
// fits: a client that reads at a normal rate loses its answer only when the
// answers of clients at least as fast fill the budget on their own.
//
// An answer given up releases its memory on its connection's strand, after
// whatever the workers have queued before it; meanwhile no connection makes
// a new answer (see releasing), or a queue of requests would make theirs
// faster than the given-up ones go.
//
// Memory would not be the only cost of keeping slow answers in a file
// instead: their clients would keep the system's socket buffers, the
// descriptors and the disk, without a bound of their own.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "http/deadline.hpp"

namespace quorix::http {

class AnswerBudget {
    struct Entry;

public:
    using Clock = std::chrono::steady_clock;

    explicit AnswerBudget(std::size_t limit) : limit_(limit) {}

    // One answer of `bytes` that waits for its client on the connection
    // whose deadline is `deadline` and whose strand is `executor`, from
    // enter() until the Hold goes. Made, entered and destroyed on that strand.
    class Hold {
    public:
        Hold(AnswerBudget* budget, std::size_t bytes, Deadline& deadline,
             boost::asio::any_io_executor executor);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        // Where the deadline tells what the client has taken (null: no budget).
        [[nodiscard]] std::atomic<std::size_t>* taken() const noexcept;
        // The answer waits from now on; answers that then exceed the budget
        // are given up, this one among them when its client is the slowest.
        void enter();

    private:
        AnswerBudget* budget_;
        std::shared_ptr<Entry> entry_;
    };

    // Bytes of the answers waiting now.
    [[nodiscard]] std::size_t held() const;
    // Whether answers given up have yet to release more memory than a
    // sixteenth of the budget: below that, answers are still made on every
    // worker while the last ones given up go.
    [[nodiscard]] bool releasing() const noexcept {
        return releasing_.load(std::memory_order_relaxed) > limit_ / 16;
    }

private:
    struct Entry {
        std::size_t bytes = 0;
        Clock::time_point since{};
        std::atomic<std::size_t> taken{0};
        // Set and read on the connection's strand only: null once the
        // answer no longer waits.
        Deadline* deadline = nullptr;
        boost::asio::any_io_executor executor;
        bool listed = false;   // guarded by mutex_
        bool given_up = false; // guarded by mutex_
    };

    void enter(const std::shared_ptr<Entry>& entry);
    void leave(Entry& entry);
    // Takes answers out, slowest first, until the rest fits; returns them.
    std::vector<std::shared_ptr<Entry>> over_budget();

    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
    std::size_t held_ = 0;
    std::atomic<std::size_t> releasing_{0}; // bytes of answers given up and not yet gone
};

} // namespace quorix::http
