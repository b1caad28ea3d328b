#include "log/line_sink.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <utility>

#include <poll.h>
#include <unistd.h>

#include "log/logfmt.hpp"

namespace quorix::log {

LineSink::LineSink(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {
    waiting_.reserve(capacity_);
    thread_ = std::thread([this] { run(); });
}

LineSink::~LineSink() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void LineSink::write(std::string_view line, Urgency urgency) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        const std::size_t before = waiting_.size();
        if (before + line.size() > capacity_) {
            ++dropped_;
            return;
        }
        waiting_ += line;
        // The thread is woken when it sleeps with nothing to do, or when it
        // gathers lines and this one should not wait; else it finds the line
        // when it comes for more, and the worker makes no system call.
        const bool filling = before < capacity_ / 2 && waiting_.size() >= capacity_ / 2;
        urgent_ = urgent_ || urgency == Urgency::now || filling;
        wake = std::exchange(idle_, false) || (gathering_ && urgent_);
    }
    if (wake) {
        wake_.notify_one();
    }
}

void LineSink::run() {
    std::string lines;
    lines.reserve(capacity_);
    std::string report;
    for (;;) {
        std::uint64_t dropped = 0;
        bool last = false;
        {
            std::unique_lock lock(mutex_);
            while (waiting_.empty() && dropped_ == 0 && !stopping_) {
                idle_ = true;
                wake_.wait(lock);
            }
            idle_ = false;
            // Lines that may wait gather for a moment, so that many leave
            // in one write and the workers rarely wake this thread.
            gathering_ = true;
            wake_.wait_for(lock, gather_time, [this] { return urgent_ || stopping_; });
            gathering_ = false;
            urgent_ = false;
            lines.swap(waiting_);
            dropped = std::exchange(dropped_, 0);
            last = stopping_;
        }
        write_out(lines);
        lines.clear();
        if (dropped > 0) {
            write_out(LogLine(report)
                          .time(std::chrono::system_clock::now())
                          .text("event", "log_dropped")
                          .number("lines", static_cast<std::int64_t>(dropped))
                          .end());
        }
        if (last) {
            std::lock_guard lock(mutex_);
            if (waiting_.empty() && dropped_ == 0) {
                return;
            }
        }
    }
}

// Whole lines, at most PIPE_BUF bytes a call unless one line is longer.
// Errors other than an interruption or a full non-blocking descriptor drop
// the rest: there is nowhere else to report them.
void LineSink::write_out(std::string_view lines) {
    while (!lines.empty()) {
        std::size_t size = lines.size();
        if (size > PIPE_BUF) {
            const auto last_end = lines.rfind('\n', PIPE_BUF - 1);
            size =
                last_end != std::string_view::npos ? last_end + 1 : std::min(lines.find('\n'), size - 1) + 1;
        }
        const ssize_t written = ::write(fd_, lines.data(), size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                pollfd ready{fd_, POLLOUT, 0};
                ::poll(&ready, 1, -1);
                continue;
            }
            return;
        }
        lines.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace quorix::log
