// The body and write deadlines on the server with its real application and
// store, cut to a few seconds (the test server of deadline_server.cpp): bodies
// that do not arrive and answers that are not taken are dropped with their
// memory and descriptors while their clients stay connected, and connections
// stalled in their bodies under a low limit of open files keep a new client
// waiting no longer than the body deadline. How each wait ends is the
// in-process table's (tests/http/deadline_test.cpp); the real 30 seconds are
// in hostile_clients_test.cpp.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "large_table.hpp"

namespace quorix::e2e {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t list_size = 10 << 20;
constexpr std::size_t mib = 1 << 20;

// A creation whose body of 2,000,000 bytes is still to come.
const std::string body_head = "POST /tasks HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                              "content-length: 2000000\r\n\r\n";

// Waits up to `limit` for `done`; true once it holds.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

class Deadlines : public ::testing::Test {
protected:
    // The body and write deadlines are both `deadlines`.
    void start(std::optional<std::uint64_t> open_file_limit, std::chrono::milliseconds deadlines) {
        const auto ms = std::to_string(deadlines.count());
        server_ =
            ServerProcess::start({"--db-path", dir_.file("tasks.db"), "--body-ms", ms, "--write-ms", ms}, {},
                                 dir_.path(), 20s, open_file_limit, deadline_server_binary());
    }
    void TearDown() override {
        if (server_) {
            EXPECT_TRUE(server_->running()) << "the server went down";
        }
    }

    // A table of about 10 MB, and its list read at full speed once, so that
    // the store's cache is warm before memory is measured.
    std::string fill_and_list() {
        fill_task_table(server_->port(), dir_.file("tasks.db"), list_size);
        Client client(server_->port());
        client.send(get_request("/tasks"));
        const auto answer = client.read_answer(60s);
        return answer && answer->status == 200 ? answer->body : std::string();
    }

    TempDir dir_;
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(Deadlines, HeldBodiesAndUnreadAnswersAreDroppedWithTheirMemoryAndDescriptors) {
    // Long enough for all of it to arrive and be held well before it.
    constexpr auto held_for = 4s;
    start(std::nullopt, held_for);
    const auto list = fill_and_list();
    ASSERT_GE(list.size(), list_size);
    const auto files = server_->open_files();
    const auto memory = server_->resident_bytes();

    // Bodies that stall at 1.9 of their 2 MB, bodies that trickle in a byte
    // at a time, and large answers whose clients never read.
    std::vector<Client> stalled;
    for (int i = 0; i < 20; ++i) {
        stalled.emplace_back(server_->port());
        ASSERT_TRUE(stalled.back().send(body_head + std::string(1'900'000, ' ')));
    }
    std::vector<Client> trickled;
    for (int i = 0; i < 3; ++i) {
        trickled.emplace_back(server_->port());
        ASSERT_TRUE(trickled.back().send(body_head));
    }
    std::jthread trickler([&trickled, held_for](const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            std::this_thread::sleep_for(held_for / 5);
            bool any = false;
            for (auto& client : trickled) {
                any = client.send(" ") || any;
            }
            if (!any) {
                return;
            }
        }
    });
    std::vector<Client> unread;
    for (int i = 0; i < 5; ++i) {
        unread.emplace_back(server_->port(), "127.0.0.1", 8192);
        ASSERT_TRUE(unread.back().send(get_request("/tasks")));
    }
    // The server holds what they sent and the answers they leave...
    std::size_t peak = 0;
    EXPECT_TRUE(eventually(
        [&] {
            peak = std::max(peak, server_->resident_bytes());
            return peak > memory + 40 * mib;
        },
        held_for))
        << "held " << (peak - memory) / mib << " MiB";

    // ...until the deadlines: every one is closed without an answer, or with
    // its answer cut short,
    for (auto& client : stalled) {
        EXPECT_TRUE(client.closed_without_bytes(held_for + 5s));
    }
    for (auto& client : trickled) {
        EXPECT_TRUE(client.closed_without_bytes(held_for + 5s));
    }
    // and the server is back where it was, although no client has closed.
    EXPECT_TRUE(eventually([&] { return server_->open_files() <= files; }, 5s))
        << server_->open_files() << " files open, " << files << " before";
    if (freed_memory_is_returned) {
        EXPECT_TRUE(eventually([&] { return server_->resident_bytes() < memory + 8 * mib; }, 5s))
            << "resident " << server_->resident_bytes() / mib << " MiB, " << memory / mib << " MiB before";
    }
    for (auto& client : unread) {
        const auto received = client.read_until_closed(5s);
        ASSERT_TRUE(received.has_value());
        EXPECT_LT(received->size(), list.size());
    }
    std::cout << "[ figures  ] resident memory " << memory / mib << " MiB, past " << peak / mib
              << " MiB while held, " << server_->resident_bytes() / mib << " MiB after the deadlines\n";
}

TEST_F(Deadlines, BodiesStalledAtTheFileLimitKeepANewClientOutOnlyUntilTheirDeadline) {
    // Long enough for all 300 to be connected well before it.
    constexpr auto body_deadline = 5s;
    // The tests' own end needs room for 300 connections.
    ASSERT_GE(raise_open_file_limit(1024), 400u) << "the hard limit of open files is too low";
    start(256, body_deadline);
    // The run time's own files exist once it has served; this connection
    // stays open, so the count holds still.
    Client first(server_->port());
    first.send(get_request("/health"));
    ASSERT_TRUE(first.read_answer().has_value());
    const auto files = server_->open_files();
    std::vector<Client> stalled;
    for (std::size_t i = 0; i < 300; ++i) {
        stalled.emplace_back(server_->port());
        ASSERT_TRUE(stalled.back().send(body_head + "{"));
        // Below the limit, let the server take them as they come: a burst
        // past its backlog would make clients retry their connect seconds later.
        if (i % 32 == 31 && files + i < 240) {
            ASSERT_TRUE(eventually([&] { return server_->open_files() > files + i; }, 5s));
        }
    }
    ASSERT_TRUE(eventually([&] { return server_->open_files() >= 250; }, 5s))
        << "the server has only " << server_->open_files() << " files open";

    const auto begin = Clock::now();
    Client fresh(server_->port());
    fresh.send(get_request("/health"));
    const auto answer = fresh.read_answer(body_deadline + 20s);
    const auto waited = Clock::now() - begin;
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    EXPECT_LT(waited, body_deadline + 5s);
    std::cout << "[ figures  ] open-file limit 256, 300 stalled bodies: /health answered after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
              << " ms (body deadline " << std::chrono::milliseconds(body_deadline).count() << " ms)\n";
    stalled.clear();
    EXPECT_TRUE(eventually([&] { return server_->open_files() <= files + 1; }, 10s)) // + `fresh`
        << server_->open_files() << " files open, " << files << " before";
}

} // namespace
} // namespace quorix::e2e
