#pragma once
// Where the log's lines go: a descriptor (standard error) written by a thread
// of its own, so that the workers that make the lines never wait for it.
//
// A worker formats its line in a buffer of its own, then copies it into the
// sink under a lock held only for the copy. The sink's thread takes every
// waiting line at once and writes them in as few write(2) calls as keep each
// call whole lines of at most PIPE_BUF bytes, which a pipe takes atomically:
// lines never mix, with each other or with another writer of the same
// descriptor. A line that may wait (one per request) waits up to
// `gather_time` for others, so that under load the workers neither wake the
// thread nor share their processor with it for every line; any other line,
// and a sink half full, has everything written at once. When the descriptor is slower than the lines come (a
// journal that falls behind), the waiting bytes reach the capacity and further lines are dropped and counted;
// the count is written as a line of its own (event=log_dropped lines=N) once there is room. A slow log thus
// costs lines, never the workers' time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quorix::log {

class LineSink {
public:
    static constexpr std::size_t default_capacity = 1 << 20;
    static constexpr std::chrono::milliseconds gather_time{20};

    enum class Urgency : std::uint8_t { may_wait, now };

    // Writes to `fd`, which it does not own. `capacity`: the bytes that may
    // wait at most.
    explicit LineSink(int fd, std::size_t capacity = default_capacity);
    // Writes what waits, then ends its thread.
    ~LineSink();
    LineSink(const LineSink&) = delete;
    LineSink& operator=(const LineSink&) = delete;

    // Queues one whole line, line end included. Never waits for the
    // descriptor; drops the line when the sink is full.
    void write(std::string_view line, Urgency urgency = Urgency::now);

private:
    void run();
    void write_out(std::string_view lines);

    const int fd_;
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string waiting_;       // guarded by mutex_
    std::uint64_t dropped_ = 0; // guarded by mutex_: lines dropped and not yet reported
    bool idle_ = false;         // guarded by mutex_: the thread waits for lines
    bool gathering_ = false;    // guarded by mutex_: the thread lets lines gather
    bool urgent_ = false;       // guarded by mutex_: what waits is to be written at once
    bool stopping_ = false;     // guarded by mutex_
    std::thread thread_;
};

} // namespace quorix::log
