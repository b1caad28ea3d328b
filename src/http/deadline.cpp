#include "http/deadline.hpp"

#include <algorithm>

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace quorix::http {

namespace {

using std::chrono::milliseconds;

// How often a written answer is looked at: a tenth of its shortest limit,
// so that it is given up close to it, and at least once a second.
Deadline::Clock::duration look_interval(const WriteLimits& limits) {
    auto shortest = limits.timeout;
    if (limits.min_rate > 0) {
        shortest = std::min(shortest, limits.min_rate_grace);
    }
    return std::clamp(shortest / 10, milliseconds(10), milliseconds(1000));
}

// Bytes that the system holds for the peer and has not sent for want of room
// in its window: they go only as the peer reads. (Bytes sent and not yet
// acknowledged go without it, as the peer's system fills its buffer.)
// nullopt when the socket cannot tell.
std::optional<std::int64_t> unsent(boost::asio::ip::tcp::socket& socket) {
    int bytes = 0;
    if (::ioctl(socket.native_handle(), SIOCOUTQNSD, &bytes) != 0) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace

void Deadline::start_answer(const WriteLimits& limits, std::size_t handed, std::atomic<std::size_t>* taken) {
    const auto now = Clock::now();
    Write write;
    write.limits = limits;
    write.look_every = look_interval(limits);
    write.began = now;
    write.last_taken = now;
    write.handed = static_cast<std::int64_t>(handed);
    // Unsent bytes of earlier answers, still with the system, may make this
    // negative: what the client takes from now on counts.
    write.sent_at_start = write.handed - unsent(socket_).value_or(0);
    write.sent = write.sent_at_start;
    write.published = taken;
    write.publish(write.sent);
    start_until(now + write.look_every);
    write_ = write;
}

void Deadline::Write::publish(std::int64_t taken) const noexcept {
    if (published != nullptr) {
        published->store(static_cast<std::size_t>(std::max<std::int64_t>(taken, 0)),
                         std::memory_order_relaxed);
    }
}

Deadline::Cut Deadline::judge(Write& write, Clock::time_point now) {
    if (const auto left = unsent(socket_)) {
        const std::int64_t sent = write.handed - *left;
        if (sent > write.sent) {
            write.sent = sent;
            write.last_taken = now;
        }
    }
    const std::int64_t taken = write.sent - std::min<std::int64_t>(write.sent_at_start, 0);
    write.publish(taken);
    if (now - write.last_taken >= write.limits.timeout) {
        return Cut::deadline;
    }
    const auto elapsed = std::chrono::duration_cast<milliseconds>(now - write.began);
    if (write.limits.min_rate > 0 && elapsed >= write.limits.min_rate_grace &&
        taken * 1000 < static_cast<std::int64_t>(write.limits.min_rate) * elapsed.count()) {
        return Cut::rate;
    }
    deadline_ = std::min(now + write.look_every, write.last_taken + write.limits.timeout);
    return Cut::none;
}

void Deadline::give_up() {
    if (write_) {
        close(Cut::budget);
    }
}

void Deadline::start_until(Clock::time_point deadline) {
    deadline_ = deadline;
    write_.reset();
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
    write_.reset();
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
    if (now < deadline_) {
        sleep_until(deadline_);
        return;
    }
    const Cut cut = write_ ? judge(*write_, now) : Cut::deadline;
    if (cut != Cut::none) {
        close(cut);
        return;
    }
    sleep_until(deadline_);
}

// Ends the pending wait with an error; the connection then ends. An answer
// given up goes with what the system still holds of it: the connection is
// reset, so that the system does not keep its buffers for a client that does
// not take them.
void Deadline::close(Cut cut) {
    cut_ = cut;
    deadline_ = Clock::time_point::max();
    boost::system::error_code ignored;
    if (write_) {
        socket_.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    }
    write_.reset();
    socket_.close(ignored);
}

} // namespace quorix::http
