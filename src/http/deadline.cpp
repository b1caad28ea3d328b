#include "http/deadline.hpp"

namespace quorix::http {

void Deadline::start_until(Clock::time_point deadline) {
    deadline_ = deadline;
    // A later deadline waits for the wake-up already scheduled; an earlier
    // one (the short linger after a long wait) moves it.
    if (!sleeping_ || deadline < timer_.expiry()) {
        sleep_until(deadline);
    }
}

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
    if (Clock::now() >= deadline_) {
        // Ends the pending wait with an error; the connection then ends.
        boost::system::error_code ignored;
        socket_.close(ignored);
        return;
    }
    sleep_until(deadline_);
}

} // namespace quorix::http
