#include "http/deadline.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace quorix::http {

void Deadline::start_write(std::chrono::milliseconds timeout) {
    start_until(Clock::now() + timeout);
    progress_timeout_ = timeout;
    (void)peer_took_bytes();
}

bool Deadline::peer_took_bytes() {
    // Bytes not yet sent for want of room in the peer's window: they shrink
    // only when the peer reads. (Bytes sent but not yet acknowledged shrink
    // without it, as the peer's kernel fills its buffer.)
    int unsent = 0;
    if (::ioctl(socket_.native_handle(), SIOCOUTQNSD, &unsent) != 0) {
        return false;
    }
    const bool took = unsent < unsent_;
    unsent_ = unsent;
    return took;
}

void Deadline::start_until(Clock::time_point deadline) {
    deadline_ = deadline;
    progress_timeout_.reset();
    // A later deadline waits for the wake-up already scheduled; an earlier
    // one (the short linger after a long wait) moves it.
    if (!sleeping_ || deadline < timer_.expiry()) {
        sleep_until(deadline);
    }
}

// cancel() reports a failure by exception, but cancelling a timer cannot fail: the reactor
// only moves its waits to the completion queue.
// NOLINTNEXTLINE(bugprone-exception-escape)
void Deadline::stop() noexcept {
    stopped_ = true;
    deadline_ = Clock::time_point::max();
    timer_.cancel();
}

void Deadline::sleep_until(Clock::time_point when) {
    // Moving the expiry cancels a wake-up still scheduled; one already on
    // its way is told apart by its number.
    timer_.expires_at(when);
    sleeping_ = true;
    timer_.async_wait([this, wake_up = ++wake_ups_](const boost::system::error_code& ec) {
        if (!ec && wake_up == wake_ups_ && !stopped_) {
            wake();
        }
    });
}

void Deadline::wake() {
    sleeping_ = false;
    if (deadline_ == Clock::time_point::max()) {
        return; // nothing waits; the next start schedules a wake-up
    }
    const auto now = Clock::now();
    if (now >= deadline_ && progress_timeout_ && peer_took_bytes()) {
        deadline_ = now + *progress_timeout_;
    }
    if (now >= deadline_) {
        // Ends the pending wait with an error; the connection then ends.
        expired_ = true;
        boost::system::error_code ignored;
        socket_.close(ignored);
        return;
    }
    sleep_until(deadline_);
}

} // namespace quorix::http
