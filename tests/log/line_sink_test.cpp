// The log's writer: lines from many threads, written at once or left to
// gather, arrive whole, each thread's in its order; a descriptor that does not keep up costs lines, which are
// counted and reported, never the caller's time; what waits is written when
// the sink goes.

#include "log/line_sink.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "logfmt_reader.hpp"

namespace quorix::log {
namespace {

using quorix::testing::log_lines;
using quorix::testing::read_log_line;
using Clock = std::chrono::steady_clock;

class Pipe {
public:
    Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
    ~Pipe() {
        close_write();
        ::close(fds_[0]);
    }
    [[nodiscard]] int write_end() const { return fds_[1]; }
    void close_write() {
        if (fds_[1] >= 0) {
            ::close(fds_[1]);
            fds_[1] = -1;
        }
    }
    // Everything until the write end is closed.
    std::string read_all() {
        std::string out;
        char chunk[65536];
        for (ssize_t n; (n = ::read(fds_[0], chunk, sizeof chunk)) != 0;) {
            if (n > 0) {
                out.append(chunk, static_cast<std::size_t>(n));
            } else if (errno != EINTR) {
                ADD_FAILURE() << "read: " << std::strerror(errno);
                break;
            }
        }
        return out;
    }

private:
    int fds_[2] = {-1, -1};
};

TEST(LineSink, LinesOfManyThreadsArriveWholeAndInOrder) {
    constexpr int threads = 8;
    constexpr int per_thread = 2000;
    Pipe pipe;
    std::string received;
    std::thread reader([&] { received = pipe.read_all(); });
    {
        // Room for everything: nothing may be dropped.
        LineSink sink(pipe.write_end(), 16 << 20);
        std::vector<std::jthread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([&sink, t] {
                for (int i = 0; i < per_thread; ++i) {
                    // Now and then a line longer than a pipe takes atomically.
                    const std::size_t pad = i % 500 == 7 ? 10000 : static_cast<std::size_t>(1 + i % 90);
                    // Lines that may wait and lines that may not, mixed.
                    sink.write("thread=" + std::to_string(t) + " seq=" + std::to_string(i) +
                                   " pad=" + std::string(pad, 'x') + "\n",
                               (t + i) % 3 == 0 ? LineSink::Urgency::now : LineSink::Urgency::may_wait);
                }
            });
        }
    }
    pipe.close_write();
    reader.join();
    std::map<std::string, int> next;
    std::size_t count = 0;
    for (const auto& text : log_lines(received)) {
        const auto line = read_log_line(text);
        ASSERT_TRUE(line.has_value()) << text.substr(0, 200);
        ASSERT_EQ(line->keys(), (std::vector<std::string>{"thread", "seq", "pad"})) << text.substr(0, 200);
        const int seq = std::stoi(*line->get("seq"));
        EXPECT_EQ(seq, next[*line->get("thread")]++) << "thread " << *line->get("thread");
        EXPECT_EQ(line->get("pad")->size(), seq % 500 == 7 ? 10000u : static_cast<std::size_t>(1 + seq % 90));
        ++count;
    }
    EXPECT_EQ(count, std::size_t{threads} * per_thread);
    EXPECT_TRUE(received.ends_with('\n'));
}

TEST(LineSink, ASlowDescriptorCostsCountedLinesNotTheCallersTime) {
    Pipe pipe;
    // A full pipe: the sink's thread waits for room from its first write on.
    const int flags = ::fcntl(pipe.write_end(), F_GETFL);
    ASSERT_EQ(::fcntl(pipe.write_end(), F_SETFL, flags | O_NONBLOCK), 0);
    std::size_t filler = 0;
    while (::write(pipe.write_end(), "filler\n", 7) == 7) {
        ++filler;
    }
    constexpr int sent = 1000;
    std::string received;
    std::thread reader;
    std::chrono::nanoseconds took{};
    {
        LineSink sink(pipe.write_end(), 4096);
        const auto begin = Clock::now();
        for (int i = 0; i < sent; ++i) {
            sink.write("line=" + std::to_string(i) + " pad=" + std::string(90, 'x') + "\n");
        }
        took = Clock::now() - begin;
        // Room again: the sink writes what it kept, then the count of the
        // rest, before it goes.
        reader = std::thread([&] { received = pipe.read_all(); });
    }
    pipe.close_write();
    reader.join();
    std::size_t fillers = 0;
    int kept = 0;
    std::uint64_t dropped = 0;
    int last_line = -1;
    for (const auto& text : log_lines(received)) {
        if (text == "filler") {
            ++fillers;
            continue;
        }
        const auto line = read_log_line(text);
        ASSERT_TRUE(line.has_value()) << text;
        if (line->get("event") == "log_dropped") {
            EXPECT_TRUE(line->get("time").has_value());
            dropped += std::stoull(*line->get("lines"));
            continue;
        }
        // The lines kept are those that found room, in their order.
        const int number = std::stoi(*line->get("line"));
        EXPECT_GT(number, last_line);
        last_line = number;
        ++kept;
    }
    EXPECT_EQ(fillers, filler);
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(static_cast<std::uint64_t>(kept) + dropped, std::uint64_t{sent});
    std::cout << "[ figures  ] " << sent << " lines to a full pipe: " << kept << " kept, " << dropped
              << " dropped, the caller took "
              << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us\n";
}

} // namespace
} // namespace quorix::log
