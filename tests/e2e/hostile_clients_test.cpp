// Clients that try to wear the real binary down: a thousand idle connections,
// every wait held to its real 30-second deadline, more connections than the
// server may open files, three hundred clients reading large answers a few
// bytes at a time (with and without a limit of address space), two
// connections pipelining slow requests, random garbage, and fifty clients
// reading and writing at once. Each test runs its own server; the slow ones run in
// parallel under CTest. QUORIX_TEST_SEED=<n> repeats a run's choices. The
// tests check answers, the files and memory the server keeps and that it
// stays up; how fast it answers is measured by the benchmarks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "large_table.hpp"
#include "task_api.hpp"

namespace quorix::e2e {
namespace {

using Clock = std::chrono::steady_clock;

const std::string health_body = R"({"message":"OK"})";

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string format_ms(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f ms", ms);
    return text;
}

class HostileClients : public ::testing::Test {
protected:
    void start(std::optional<std::uint64_t> open_file_limit = std::nullopt) {
        server_ =
            ServerProcess::start({"--db-path", dir_.file("tasks.db")}, {}, dir_.path(), 20s, open_file_limit);
    }
    // The server under a limit of address space (prlimit --as), as a
    // machine that cannot give it more memory.
    void start_with_address_space(std::uint64_t bytes) {
        server_ = ServerProcess::start(
            {"--as=" + std::to_string(bytes), "--", quorix_binary(), "--db-path", dir_.file("tasks.db")}, {},
            dir_.path(), 20s, std::nullopt, "/usr/bin/prlimit");
    }
    void TearDown() override {
        if (server_) {
            EXPECT_TRUE(server_->running()) << "the server went down";
        }
    }

    // A GET /health on a new connection answers 200 within `timeout`.
    [[nodiscard]] bool health_answers(std::chrono::milliseconds timeout = 10s) const {
        try {
            Client client(server_->port());
            client.send(get_request("/health"));
            const auto answer = client.read_answer(timeout);
            return answer && answer->status == 200 && answer->body == health_body;
        } catch (const std::exception&) {
            return false;
        }
    }

    // Files the server has open now.
    [[nodiscard]] std::size_t server_open_files() const { return server_->open_files(); }

    // Once its clients are gone, the server closes their sockets too (a
    // closing connection lingers for at most a second).
    void expect_no_leaked_files(std::size_t baseline) const {
        const auto deadline = Clock::now() + 5s;
        while (server_open_files() > baseline && Clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_LE(server_open_files(), baseline) << "sockets left open after their clients went";
    }

    TempDir dir_;
    std::unique_ptr<ServerProcess> server_;
};

// A server that served connections one after another, or waited on an idle
// one, would leave these requests unanswered.
TEST_F(HostileClients, ThousandIdleConnectionsAreHeldWhileOthersAreServed) {
    constexpr std::size_t idle_count = 1000;
    // The server inherits the raised limit, so both ends have room.
    ASSERT_GE(raise_open_file_limit(4096), idle_count + 200) << "the hard limit of open files is too low";
    start();
    ASSERT_TRUE(health_answers());
    const auto baseline = server_open_files();
    std::vector<Client> idle;
    idle.reserve(idle_count);
    for (std::size_t i = 0; i < idle_count; ++i) {
        idle.emplace_back(server_->port());
        // Connections are accepted in order: once a new one is answered, the
        // idle ones before it have been accepted. Without this pause a loaded
        // machine can overflow the backlog, and the kernel then makes the
        // client wait a second before it tries again.
        if (i % 64 == 63) {
            ASSERT_TRUE(health_answers());
        }
    }
    // Whatever the server does with a new connection has happened by now.
    ASSERT_TRUE(health_answers());

    std::optional<Client> persistent(std::in_place, server_->port());
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(health_answers()) << i;
        persistent->send(get_request("/health"));
        const auto answer = persistent->read_answer();
        ASSERT_TRUE(answer && answer->status == 200) << i;
    }
    // The idle connections are still open and served.
    for (std::size_t i = 0; i < idle.size(); i += 50) {
        ASSERT_TRUE(idle[i].send(get_request("/health"))) << i;
        const auto answer = idle[i].read_answer();
        ASSERT_TRUE(answer && answer->status == 200) << "idle connection " << i;
    }
    idle.clear();
    persistent.reset();
    expect_no_leaked_files(baseline);
}

// The deadlines at their real 30 seconds, every wait at once (how each wait
// ends, with short deadlines, is the in-process table's): a head trickled
// one byte per second from the accept and another after a first answer on
// its connection, a body that stalls, one that trickles in a byte every five
// seconds and a 10 MB answer whose client never reads are each dropped 30 s
// after their wait began, without an answer or with the answer cut short,
// while everybody else is answered at once; and the server is back to its
// memory and files.
TEST_F(HostileClients, EveryWaitIsCutAtItsReal30Seconds) {
    constexpr std::size_t mib = 1 << 20;
    start();
    fill_task_table(server_->port(), dir_.file("tasks.db"), 10 * mib);
    {
        Client warm_up(server_->port());
        warm_up.send(get_request("/tasks"));
        const auto list = warm_up.read_answer(60s);
        ASSERT_TRUE(list && list->body.size() >= 10 * mib);
    }
    ASSERT_TRUE(health_answers());
    const auto files = server_open_files();
    const auto memory = server_->resident_bytes();

    // Heads: 30 s counted from the accept, and from the end of the previous answer.
    const std::string head =
        "GET /health HTTP/1.1\r\nhost: localhost\r\nx-trickle: " + std::string(40, 't') + "\r\n\r\n";
    struct Outcome {
        double cut_after_ms = -1;
        std::size_t bytes_sent = 0;
        std::string received;
    };
    const auto trickle = [&](bool after_first_answer, Outcome& outcome) {
        try {
            Client client(server_->port());
            auto from = Clock::now();
            if (after_first_answer) {
                client.send(get_request("/health"));
                const auto first = client.read_answer();
                if (!first || first->status != 200) {
                    return;
                }
                from = Clock::now();
            }
            for (std::size_t i = 0; i < head.size(); ++i) {
                if (!client.send(head.substr(i, 1))) {
                    break;
                }
                outcome.bytes_sent = i + 1;
                if (!client.stays_silent(1s)) {
                    break; // closed, or something arrived
                }
            }
            outcome.cut_after_ms = ms_since(from);
            outcome.received = client.read_until_closed(2s).value_or("(still open)");
        } catch (const std::exception& e) {
            outcome.received = e.what();
        }
    };
    Outcome from_accept;
    Outcome from_answer;
    std::thread first([&] { trickle(false, from_accept); });
    std::thread second([&] { trickle(true, from_answer); });

    // Bodies, counted from the end of their head, and an answer never read.
    const std::string body_head = "POST /tasks HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                                  "content-length: 2000000\r\n\r\n";
    Client stalled(server_->port());
    ASSERT_TRUE(stalled.send(body_head + std::string(1'000'000, ' ')));
    Client trickled(server_->port());
    ASSERT_TRUE(trickled.send(body_head));
    Client unread(server_->port(), "127.0.0.1", 8192);
    ASSERT_TRUE(unread.send(get_request("/tasks")));
    const auto from = Clock::now();
    std::jthread trickler([&trickled](const std::stop_token& stop) {
        for (int i = 0; i < 12 && !stop.stop_requested(); ++i) {
            std::this_thread::sleep_for(5s);
            if (!trickled.send(" ")) {
                return;
            }
        }
    });

    // Meanwhile the server answers everybody else at once.
    int health_checks = 0;
    while (Clock::now() < from + 28s) {
        EXPECT_TRUE(health_answers());
        ++health_checks;
        std::this_thread::sleep_for(2s);
    }
    EXPECT_TRUE(stalled.closed_without_bytes(17s));
    const double stalled_ms = ms_since(from);
    EXPECT_TRUE(trickled.closed_without_bytes(15s));
    const double trickled_ms = ms_since(from);
    first.join();
    second.join();
    const auto memory_back = [&] {
        return !freed_memory_is_returned || server_->resident_bytes() < memory + 8 * mib;
    };
    const auto deadline = Clock::now() + 15s;
    while ((server_open_files() > files || !memory_back()) && Clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    const double dropped_ms = ms_since(from);
    EXPECT_LE(server_open_files(), files) << "the unread answer was not dropped";
    EXPECT_TRUE(memory_back()) << server_->resident_bytes() / mib << " MiB resident, " << memory / mib
                               << " MiB before";
    const auto received = unread.read_until_closed(5s);
    ASSERT_TRUE(received.has_value());
    EXPECT_LT(received->size(), 10 * mib);
    for (const double ms : {stalled_ms, trickled_ms, dropped_ms}) {
        EXPECT_GE(ms, 29'000);
        EXPECT_LE(ms, 40'000);
    }
    for (const Outcome* outcome : {&from_accept, &from_answer}) {
        SCOPED_TRACE(outcome == &from_accept ? "head from the accept" : "head from the first answer");
        EXPECT_EQ(outcome->received, "") << "no answer is written to a client that ran out of time";
        EXPECT_GE(outcome->cut_after_ms, 29'000);
        EXPECT_LE(outcome->cut_after_ms, 32'500);
        EXPECT_LT(outcome->bytes_sent, head.size());
    }
    std::cout << "[ figures  ] trickling head cut after " << format_ms(from_accept.cut_after_ms) << " ("
              << from_accept.bytes_sent
              << " bytes sent); after a first answer: " << format_ms(from_answer.cut_after_ms) << " ("
              << from_answer.bytes_sent << " bytes); stalled body closed after " << format_ms(stalled_ms)
              << ", trickled body after " << format_ms(trickled_ms) << ", unread 10 MB answer dropped after "
              << format_ms(dropped_ms) << "; " << health_checks
              << " health checks meanwhile; resident memory " << memory / mib << " MiB before, "
              << server_->resident_bytes() / mib << " MiB after\n";
}

// Three hundred clients that each ask for the list of 20,000 tasks and read
// it a few hundred bytes a second, through a small receive buffer: faster
// than the minimum rate, so only the budget for unsent answers stands
// between them and the server's memory. It stays within the budget above
// its resident memory before (a few lists being built on top), the slowest
// readers losing their answers, while every other client's list and health
// check is answered whole; and under a limit of address space no list fails
// for want of memory.
class SlowReaders : public HostileClients {
protected:
    void hold_the_budget() {
        constexpr std::size_t mib = 1 << 20;
        constexpr std::size_t budget = 256 * mib; // ServerSettings' default
        constexpr std::size_t building = 64 * mib;
        constexpr std::size_t reader_count = 300;
        ASSERT_GE(raise_open_file_limit(1024), reader_count + 100)
            << "the hard limit of open files is too low";
        fill_tasks(server_->port(), dir_.file("tasks.db"), 20'000);
        Client warm_up(server_->port());
        warm_up.send(get_request("/tasks"));
        const auto list = warm_up.read_answer(60s);
        ASSERT_TRUE(list && list->status == 200);
        const auto memory = server_->resident_bytes();

        std::vector<Client> readers;
        for (std::size_t i = 0; i < reader_count; ++i) {
            readers.emplace_back(server_->port(), "127.0.0.1", 1024);
            ASSERT_TRUE(readers.back().send(get_request("/tasks")));
        }
        // Meanwhile other clients read lists and check health at full speed,
        // each on its own. Both wait their turn behind the slow readers'
        // lists still to be made (how long depends on the machine): what
        // must hold is that they are answered, whole.
        std::map<std::string, int> others;
        std::map<std::string, int> health;
        double longest_list_ms = 0;
        double longest_health_ms = 0;
        std::jthread other([&](const std::stop_token& stop) {
            while (!stop.stop_requested()) {
                const auto from = Clock::now();
                Client client(server_->port());
                client.send(get_request("/tasks"));
                const auto answer = client.read_answer(60s);
                longest_list_ms = std::max(longest_list_ms, ms_since(from));
                ++others[!answer ? "no answer" : answer->body == list->body ? "whole list" : "other list"];
                std::this_thread::sleep_for(200ms);
            }
        });
        std::jthread checker([&](const std::stop_token& stop) {
            while (!stop.stop_requested()) {
                const auto from = Clock::now();
                ++health[health_answers(60s) ? "health" : "no health"];
                longest_health_ms = std::max(longest_health_ms, ms_since(from));
                std::this_thread::sleep_for(200ms);
            }
        });
        std::size_t peak = 0;
        std::size_t given_up = 0;
        std::vector<bool> open(reader_count, true);
        const auto until = Clock::now() + 20s;
        while (Clock::now() < until) {
            for (std::size_t i = 0; i < reader_count; ++i) {
                char bytes[300];
                const auto n = open[i] ? ::recv(readers[i].fd(), bytes, sizeof bytes, MSG_DONTWAIT) : 1;
                if (n == 0 || (n < 0 && errno != EAGAIN)) {
                    open[i] = false;
                    ++given_up;
                }
            }
            for (int step = 0; step < 10; ++step) {
                peak = std::max(peak, server_->resident_bytes());
                std::this_thread::sleep_for(100ms);
            }
        }
        other.request_stop();
        checker.request_stop();
        other.join();
        checker.join();
        EXPECT_LT(peak, memory + budget + building)
            << "resident " << peak / mib << " MiB, " << memory / mib << " MiB before";
        EXPECT_GT(given_up, 0u) << "the answers fit in the budget: nothing was tried";
        EXPECT_EQ(others["no answer"] + others["other list"] + health["no health"], 0)
            << others["no answer"] << " lists unanswered, " << others["other list"] << " other answers, "
            << health["no health"] << " health checks failed";
        EXPECT_GT(others["whole list"], 0);
        EXPECT_GT(health["health"], 0);
        std::cout << "[ figures  ] " << reader_count << " slow readers of a " << list->body.size() / 1000
                  << " kB list: resident memory " << memory / mib << " MiB before, at most " << peak / mib
                  << " MiB; " << given_up << " readers given up; others: " << others["whole list"]
                  << " whole lists (the longest in " << format_ms(longest_list_ms) << "), "
                  << health["health"] << " health checks (the longest in " << format_ms(longest_health_ms)
                  << ")\n";
    }
};

TEST_F(SlowReaders, AreHeldWithinTheBudgetWhileOthersAreServed) {
    start();
    hold_the_budget();
}

TEST_F(SlowReaders, CauseNoFailureUnderALimitOfAddressSpace) {
    start_with_address_space(std::uint64_t{1} << 30);
    hold_the_budget();
}

// Two connections that pipeline a thousand `HEAD /tasks` each on 20,000
// tasks would keep both workers for a minute: after each list the server
// turns to the other connections, so a new client's health check waits for
// a few lists at most.
TEST_F(HostileClients, PipelinedListsLeaveOthersATurn) {
    start();
    fill_tasks(server_->port(), dir_.file("tasks.db"), 20'000);
    const std::string head_list = "HEAD /tasks HTTP/1.1\r\nhost: x\r\n\r\n";
    std::vector<double> alone;
    for (int i = 0; i < 5; ++i) {
        Client client(server_->port());
        const auto from = Clock::now();
        client.send(head_list);
        ASSERT_TRUE(client.read_answer(20s, true).has_value());
        alone.push_back(ms_since(from));
    }
    std::sort(alone.begin(), alone.end());
    const double list_ms = alone[alone.size() / 2];

    std::vector<Client> pipelining;
    std::vector<std::jthread> drains;
    std::string thousand;
    for (int i = 0; i < 1000; ++i) {
        thousand += head_list;
    }
    for (int i = 0; i < 2; ++i) {
        pipelining.emplace_back(server_->port());
        ASSERT_TRUE(pipelining.back().send(thousand));
    }
    for (auto& client : pipelining) {
        drains.emplace_back([&client] { (void)client.read_until_closed(120s); });
    }
    std::this_thread::sleep_for(200ms);
    std::vector<double> waits;
    for (int i = 0; i < 10; ++i) {
        const auto from = Clock::now();
        EXPECT_TRUE(health_answers(60s));
        waits.push_back(ms_since(from));
    }
    for (auto& client : pipelining) {
        client.shutdown_write();
        ::shutdown(client.fd(), SHUT_RDWR);
    }
    drains.clear();
    std::sort(waits.begin(), waits.end());
    EXPECT_LT(waits.back(), 10 * list_ms + 500) << "one list alone takes " << format_ms(list_ms);
    std::cout << "[ figures  ] one HEAD /tasks of 20,000 tasks alone " << format_ms(list_ms)
              << "; with two connections pipelining 1,000 each, /health waited " << format_ms(waits[5])
              << " (median), " << format_ms(waits.back()) << " (longest)\n";
}

TEST_F(HostileClients, RunningOutOfFilesIsSurvivedAndRecovered) {
    // Enough for the server's own files and a few dozen connections.
    start(40);
    ASSERT_TRUE(health_answers());
    const auto baseline = server_open_files();
    std::deque<Client> served;
    std::vector<Client> waiting; // connected, but never accepted
    for (int i = 0; i < 100 && waiting.empty(); ++i) {
        Client client(server_->port());
        client.send(get_request("/health"));
        // The server waits a second after a failed accept: give it two.
        const auto answer = client.read_answer(2500ms);
        if (answer) {
            ASSERT_EQ(answer->status, 200);
            served.push_back(std::move(client));
        } else {
            waiting.push_back(std::move(client));
        }
    }
    ASSERT_EQ(waiting.size(), 1u) << "the limit of open files was never reached";
    const std::size_t served_count = served.size();
    ASSERT_GE(served_count, 10u);
    for (int i = 0; i < 3; ++i) {
        waiting.emplace_back(server_->port());
        waiting.back().send(get_request("/health"));
    }
    ASSERT_TRUE(server_->running());

    // Open connections are still served, reads and writes alike; a write
    // may fail for want of a journal file, but only with a bare 500.
    const auto creation = [](const std::string& key) {
        TaskValues values;
        values.key = key;
        return api_request("POST", "/tasks", values.body());
    };
    int exhausted_writes = 0;
    std::map<std::string, int> write_statuses; // key -> status of its creation
    for (std::size_t i = 0; i < served.size(); ++i) {
        const auto request = i % 3 == 0   ? get_request("/health")
                             : i % 3 == 1 ? get_request("/tasks")
                                          : creation("during-" + std::to_string(i));
        ASSERT_TRUE(served[i].send(request));
        const auto answer = served[i].read_answer();
        ASSERT_TRUE(answer.has_value()) << "open connection " << i << " no longer served";
        if (i % 3 == 2) {
            EXPECT_TRUE(answer->status == 201 || (answer->status == 500 && answer->body.empty()))
                << answer->describe();
            exhausted_writes += answer->status == 500 ? 1 : 0;
            write_statuses["during-" + std::to_string(i)] = answer->status;
        } else {
            EXPECT_EQ(answer->status, 200) << answer->describe();
        }
    }
    for (auto& client : waiting) {
        EXPECT_TRUE(client.stays_silent(100ms)) << "accepted although no file was free";
    }

    // Closing some connections frees files: the waiting ones are taken.
    for (int i = 0; i < 5; ++i) {
        served.pop_front();
    }
    for (auto& client : waiting) {
        const auto answer = client.read_answer(5s);
        ASSERT_TRUE(answer.has_value()) << "a waiting connection was never accepted";
        EXPECT_EQ(answer->status, 200);
    }
    // With every connection closed, writes work again, and what the failed
    // writes left is consistent.
    served.clear();
    waiting.clear();
    Client after(server_->port());
    after.send(creation("after-recovery"));
    const auto created = after.read_answer();
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->status, 201) << created->body;
    for (const auto& [key, status] : write_statuses) {
        after.send(get_request("/tasks/key/" + key));
        const auto found = after.read_answer();
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->status, status == 201 ? 200 : 404) << key << " was answered " << status;
    }
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(health_answers()) << i;
    }
    expect_no_leaked_files(baseline + 1); // + the connection `after`
    std::cout << "[ figures  ] open-file limit 40: " << served_count
              << " connections were served before accept failed; " << exhausted_writes
              << " writes answered 500 while out of files\n";
}

// Random garbage of several kinds: raw bytes, printable noise, a good request
// line with noise after it, words of HTTP put together at random, and good
// requests with a few bytes changed, inserted or removed.
class Garbage {
public:
    explicit Garbage(std::uint64_t seed) : random_(seed) {}

    struct Request {
        std::string bytes;
        bool framed = false; // a well-formed request: it must get exactly one answer
    };

    Request next() {
        switch (random_() % 7) {
        case 0:
            return {line(raw_byte) + "\r\n\r\n"};
        case 5:
        case 6:
            return {framed(), true};
        case 1:
            return {line(printable) + "\r\n" + line(printable) + "\r\n\r\n"};
        case 2:
            return {"GET /health HTTP/1.1\r\n" + line(printable) + "\r\n" + line(raw_byte) + "\r\n\r\n"};
        case 3:
            return {words()};
        default:
            return {mutated()};
        }
    }

private:
    static char raw_byte(std::mt19937_64& random) { return static_cast<char>(random() % 256); }
    static char printable(std::mt19937_64& random) { return static_cast<char>(32 + random() % 95); }

    template <typename Byte> std::string line(Byte byte) {
        std::string out(random_() % 120, ' ');
        for (auto& c : out) {
            c = byte(random_);
        }
        return out;
    }

    std::string words() {
        static const std::vector<std::string> vocabulary = {"GET",
                                                            "POST",
                                                            "PUT",
                                                            "DELETE",
                                                            "PATCH",
                                                            "OPTIONS",
                                                            "get",
                                                            "PRI",
                                                            " ",
                                                            "  ",
                                                            "\t",
                                                            "/",
                                                            "/tasks",
                                                            "/health",
                                                            "/tasks/1",
                                                            "/tasks/key/",
                                                            "/tasks/role/ROOT",
                                                            "?active=true",
                                                            "%",
                                                            "%00",
                                                            "%FF",
                                                            "*",
                                                            "http://x/",
                                                            "HTTP/1.1",
                                                            "HTTP/1.0",
                                                            "HTTP/2.0",
                                                            "HTTP/1.",
                                                            "\r\n",
                                                            "\n",
                                                            "\r",
                                                            ":",
                                                            ": ",
                                                            "host",
                                                            "content-length",
                                                            "transfer-encoding",
                                                            "chunked",
                                                            "gzip, chunked",
                                                            "expect",
                                                            "100-continue",
                                                            "connection",
                                                            "close",
                                                            "keep-alive",
                                                            "content-type",
                                                            "application/json",
                                                            "0",
                                                            "1",
                                                            "-1",
                                                            "18446744073709551616",
                                                            "0x10",
                                                            "{",
                                                            "}",
                                                            "\"",
                                                            std::string("\0", 1),
                                                            "\x80",
                                                            "\xff"};
        std::string out;
        for (auto n = 1 + random_() % 24; n > 0; --n) {
            out += vocabulary[random_() % vocabulary.size()];
        }
        return out + "\r\n\r\n";
    }

    // Well framed, so it reaches the application: a method, a target made of
    // pieces the router and decoders care about, and a body of JSON noise.
    std::string framed() {
        static const std::vector<std::string> methods = {"GET",   "HEAD",    "POST",  "PUT", "DELETE",
                                                         "PATCH", "OPTIONS", "TRACE", "get", "X"};
        static const std::vector<std::string> pieces = {
            "/",    "tasks", "health", "role",   "key",  "deactivate", "1",
            "-1",   "+",     "%",      "%FF",    "%C3",  "%2F",        "%00",
            "?",    "&",     "=",      "active", "true", "false",      "9223372036854775808",
            "ROOT", "root",  "'",      "%27",    "*",    "//"};
        static const std::vector<std::string> body_pieces = {"{",        "}",
                                                             "[",        "]",
                                                             "\"",       "\\",
                                                             ":",        ",",
                                                             "\"name\"", "\"role\"",
                                                             "\"key\"",  "\"data\"",
                                                             "\"root\"", "1",
                                                             "-",        "1e999",
                                                             "null",     "true",
                                                             "\"\\u",    "D800",
                                                             " ",        "\"{\\\"AbortTask\\\":{}}\""};
        const auto& method = methods[random_() % methods.size()];
        std::string target = "/tasks";
        for (auto n = random_() % 6; n > 0; --n) {
            target += pieces[random_() % pieces.size()];
        }
        std::string body;
        for (auto n = random_() % 12; n > 0; --n) {
            body += body_pieces[random_() % body_pieces.size()];
        }
        std::string out = method + " " + target + " HTTP/1.1\r\nhost: x\r\n";
        if (random_() % 4 != 0) {
            out += "content-type: application/json\r\n";
        }
        return out + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    std::string mutated() {
        TaskValues values;
        values.key = "garbage-" + std::to_string(random_());
        static const std::vector<std::string> valid = {
            get_request("/health"),
            get_request("/tasks/role/root?active=false"),
            get_request("/tasks/key/abc%20def"),
            "PATCH /tasks/1/deactivate HTTP/1.1\r\nhost: x\r\n\r\n",
            "GET /health HTTP/1.0\r\nconnection: keep-alive\r\n\r\n",
        };
        std::string out = random_() % 2 == 0 ? api_request("POST", "/tasks", values.body())
                                             : valid[random_() % valid.size()];
        for (auto n = 1 + random_() % 6; n > 0 && !out.empty(); --n) {
            const auto at = random_() % out.size();
            switch (random_() % 4) {
            case 0:
                out[at] = raw_byte(random_);
                break;
            case 1:
                out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), raw_byte(random_));
                break;
            case 2:
                out.erase(at, 1 + random_() % 4);
                break;
            default:
                out.insert(at, out.substr(at, random_() % 16));
                break;
            }
        }
        return out;
    }

    std::mt19937_64 random_;
};

// Checks that `bytes` is a sequence of whole answers with statuses the server
// may give; returns the statuses, or an explanation in `error`.
std::vector<int> parse_answers(std::string_view bytes, bool may_be_head, std::string& error) {
    static const std::set<int> allowed = {100, 200, 201, 204, 400, 404, 405, 413, 414, 415, 422, 431};
    std::vector<int> statuses;
    while (!bytes.empty()) {
        const auto head_end = bytes.find("\r\n\r\n");
        if (head_end == std::string_view::npos || bytes.size() < 13 ||
            (bytes.substr(0, 9) != "HTTP/1.1 " && bytes.substr(0, 9) != "HTTP/1.0 ")) {
            error = "not an answer: " + std::string(bytes.substr(0, 80));
            return statuses;
        }
        const int status = std::atoi(std::string(bytes.substr(9, 3)).c_str());
        if (allowed.count(status) == 0) {
            error = "status " + std::to_string(status) + ": " + std::string(bytes.substr(0, 300));
            return statuses;
        }
        statuses.push_back(status);
        const auto head = bytes.substr(0, head_end);
        std::size_t length = 0;
        const auto field = head.find("\r\ncontent-length: ");
        if (field != std::string_view::npos && status >= 200 && status != 204) {
            length = static_cast<std::size_t>(std::atoll(std::string(head.substr(field + 18, 12)).c_str()));
        }
        bytes.remove_prefix(head_end + 4);
        if (bytes.size() < length && may_be_head) {
            length = 0;
        }
        if (bytes.size() < length) {
            error = "answer shorter than its content-length";
            return statuses;
        }
        bytes.remove_prefix(length);
    }
    return statuses;
}

TEST_F(HostileClients, TenThousandGarbageRequestsLeaveTheServerAnswering) {
    start();
    ASSERT_TRUE(health_answers());
    const auto baseline = server_open_files();
    const auto seed = test_seed();
    SCOPED_TRACE(seed_note(seed));
    constexpr int threads = 4;
    constexpr int per_thread = 2500;
    std::mutex mutex;
    std::map<int, int> status_counts;
    std::vector<std::string> failures;
    int unanswered = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            Garbage garbage(seed + static_cast<std::uint64_t>(t));
            for (int i = 0; i < per_thread; ++i) {
                const auto [request, framed] = garbage.next();
                std::string failure;
                std::vector<int> statuses;
                try {
                    // The client ends its side after the garbage, so the server
                    // has everything it will ever get and must answer or close.
                    Client client(server_->port());
                    client.send(request);
                    client.shutdown_write();
                    const auto received = client.read_until_closed(10s);
                    if (!received) {
                        failure = "connection still open 10 s after the client finished";
                    } else {
                        statuses =
                            parse_answers(*received, request.find("HEAD") != std::string::npos, failure);
                        if (failure.empty() && framed && statuses.size() != 1) {
                            failure =
                                "a well-formed request got " + std::to_string(statuses.size()) + " answers";
                        }
                    }
                } catch (const std::exception& e) {
                    failure = e.what();
                }
                std::lock_guard lock(mutex);
                if (!failure.empty() && failures.size() < 10) {
                    std::string shown;
                    for (const char c : request.substr(0, 200)) {
                        shown += c >= 32 && c < 127 ? std::string(1, c) : "\\x" + std::to_string(+c & 0xff);
                    }
                    failures.push_back(failure + "\n  for request: " + shown);
                }
                unanswered += statuses.empty() ? 1 : 0;
                for (const int status : statuses) {
                    ++status_counts[status];
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    for (const auto& failure : failures) {
        ADD_FAILURE() << failure;
    }
    EXPECT_TRUE(health_answers());
    expect_no_leaked_files(baseline);
    std::string counts;
    for (const auto& [status, n] : status_counts) {
        counts += " " + std::to_string(status) + ":" + std::to_string(n);
    }
    std::cout << "[ figures  ] " << threads * per_thread << " garbage requests; answers by status:" << counts
              << "; closed without an answer: " << unanswered << "\n";
}

// Fifty clients, each with its own keys, create, replace, deactivate and
// delete tasks and read them back in every way, for twenty seconds. Each
// client's own tasks change only through it, so every read of them is exact.
// The one 500 the rules prescribe, a second task with an existing key, is
// provoked on purpose and counted apart.
TEST_F(HostileClients, FiftyClientsReadingAndWritingForTwentySeconds) {
    start();
    ASSERT_TRUE(health_answers());
    const auto baseline = server_open_files();
    const auto seed = test_seed();
    SCOPED_TRACE(seed_note(seed));
    constexpr int client_count = 50;
    const auto duration = 20s;
    static const std::vector<std::string> roles = {"ROOT", "MINT_ADMIN_ROLE", "BURN_ADMIN_ROLE",
                                                   "PAUSER_ROLE"};

    struct Result {
        std::map<std::string, std::string> tasks; // key -> acknowledged JSON
        std::map<int, int> statuses;
        int duplicate_500 = 0;
        int requests = 0;
        std::vector<std::string> errors;
    };
    std::vector<Result> results(client_count);
    const auto until = Clock::now() + duration;

    const auto run_client = [&](int index, Result& result) {
        std::mt19937_64 random(seed + static_cast<std::uint64_t>(index));
        std::optional<Client> client;
        int serial = 0;
        const auto call = [&](const std::string& request) -> Answer {
            if (!client || random() % 100 == 0) {
                client.reset();
                client.emplace(server_->port()); // now and then on a new connection
            }
            client->send(request);
            auto answer = client->read_answer(20s);
            ++result.requests;
            if (!answer) {
                result.errors.push_back("no answer to " + request.substr(0, request.find('\r')));
                client.reset();
                return {};
            }
            ++result.statuses[answer->status];
            return *answer;
        };
        const auto expect = [&](bool ok, const std::string& what) {
            if (!ok && result.errors.size() < 5) {
                result.errors.push_back(what);
            }
        };
        const auto random_own = [&]() -> std::pair<std::string, std::string> {
            auto it = result.tasks.begin();
            std::advance(it, static_cast<std::ptrdiff_t>(random() % result.tasks.size()));
            return *it;
        };
        const auto id_of = [](const std::string& json) {
            return std::to_string(number_field(json, "id").value_or(0));
        };
        const auto random_values = [&](const std::string& key) {
            TaskValues values;
            values.key = key;
            values.name = "client " + std::to_string(index) + " write " + std::to_string(serial);
            values.role = roles[random() % roles.size()];
            values.active = random() % 2 == 0;
            values.min_approvals = static_cast<unsigned>(random() % 256);
            if (random() % 2 == 0) {
                values.description = "d" + std::to_string(random());
            }
            return values;
        };

        while (Clock::now() < until && result.errors.empty()) {
            const auto roll = random() % 100;
            if (result.tasks.size() < 2 || roll < 20) {
                const auto values =
                    random_values("m" + std::to_string(index) + "-" + std::to_string(serial++));
                const auto answer = call(api_request("POST", "/tasks", values.body()));
                const auto id = number_field(answer.body, "id").value_or(0);
                const auto expected =
                    values.task_json(id, number_field(answer.body, "created_at").value_or(0));
                expect(answer.status == 201 && answer.body == expected, "create: " + answer.describe());
                result.tasks[values.key] = answer.body;
            } else if (roll < 22) {
                const auto [key, json] = random_own();
                auto values = random_values(key);
                const auto answer = call(api_request("POST", "/tasks", values.body()));
                expect(answer.status == 500 && answer.body.empty(), "duplicate key: " + answer.describe());
                if (answer.status == 500) {
                    ++result.duplicate_500; // prescribed: counted apart from the other statuses
                    --result.statuses[500];
                }
            } else if (roll < 42) {
                const auto [key, json] = random_own();
                const auto values = random_values(key);
                const auto answer = call(api_request("PUT", "/tasks/" + id_of(json), values.body()));
                const auto expected = values.task_json(number_field(json, "id").value_or(0),
                                                       number_field(json, "created_at").value_or(0));
                expect(answer.status == 200 && answer.body == expected, "update: " + answer.describe());
                result.tasks[key] = answer.body;
            } else if (roll < 50) {
                const auto [key, json] = random_own();
                const auto answer =
                    call(api_request("PATCH", "/tasks/" + id_of(json) + "/deactivate", {}, {}));
                std::string expected = json;
                if (const auto at = expected.find(",\"active\":true,"); at != std::string::npos) {
                    expected.replace(at, 15, ",\"active\":false,");
                }
                expect(answer.status == 200 && answer.body == expected, "deactivate: " + answer.describe());
                result.tasks[key] = answer.body;
            } else if (roll < 58) {
                const auto [key, json] = random_own();
                const auto answer = call(api_request("DELETE", "/tasks/" + id_of(json), {}, {}));
                expect(answer.status == 204, "delete: " + answer.describe());
                result.tasks.erase(key);
                const auto gone = call(get_request("/tasks/" + id_of(json)));
                expect(gone.status == 404, "deleted task still there: " + gone.describe());
            } else if (roll < 73) {
                const auto [key, json] = random_own();
                const auto answer = call(get_request("/tasks/" + id_of(json)));
                expect(answer.status == 200 && answer.body == json,
                       "by id: " + answer.describe() + "\n" + json);
            } else if (roll < 85) {
                const auto [key, json] = random_own();
                const auto answer = call(get_request("/tasks/key/" + percent_encode(key)));
                expect(answer.status == 200 && answer.body == json, "by key: " + answer.describe());
            } else if (roll < 93) {
                // Every own task of the role and activity is listed, and no other own task.
                const auto& role = roles[random() % roles.size()];
                const bool active = random() % 2 == 0;
                const auto answer =
                    call(get_request("/tasks/role/" + role + "?active=" + (active ? "true" : "false")));
                expect(answer.status == 200, "by role: " + answer.describe());
                for (const auto& [key, json] : result.tasks) {
                    const bool matches =
                        json.find("\"role\":\"" + role + "\"") != std::string::npos &&
                        json.find(active ? "\"active\":true" : "\"active\":false") != std::string::npos;
                    expect((answer.body.find(json) != std::string::npos) == matches,
                           "by role " + role + ": " + key + (matches ? " missing" : " listed"));
                }
            } else if (roll < 96) {
                const auto answer = call(get_request("/tasks?active=false"));
                expect(answer.status == 200 && answer.body.starts_with("["), "list: " + answer.describe());
            } else {
                // Someone else's task, or none: whatever it is now.
                const auto answer = call(get_request("/tasks/" + std::to_string(random() % 2000)));
                expect(answer.status == 200 || answer.status == 404, "other: " + answer.describe());
            }
        }
    };

    // Beside them, a client that only asks for /health.
    std::thread observer([&] {
        while (Clock::now() < until) {
            EXPECT_TRUE(health_answers(20s));
            std::this_thread::sleep_for(100ms);
        }
    });
    std::vector<std::thread> threads;
    for (int c = 0; c < client_count; ++c) {
        threads.emplace_back([&, c] {
            try {
                run_client(c, results[static_cast<std::size_t>(c)]);
            } catch (const std::exception& e) {
                results[static_cast<std::size_t>(c)].errors.push_back(e.what());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    observer.join();
    expect_no_leaked_files(baseline);

    std::map<int, int> statuses;
    int requests = 0;
    int duplicates = 0;
    std::size_t expected_tasks = 0;
    for (std::size_t c = 0; c < results.size(); ++c) {
        for (const auto& error : results[c].errors) {
            ADD_FAILURE() << "client " << c << ": " << error;
        }
        for (const auto& [status, n] : results[c].statuses) {
            statuses[status] += n;
        }
        duplicates += results[c].duplicate_500;
        requests += results[c].requests;
        expected_tasks += results[c].tasks.size();
    }
    for (const auto& [status, n] : statuses) {
        EXPECT_FALSE(status >= 500 && n != 0) << n << " answers with status " << status;
    }

    // The table holds exactly what was acknowledged.
    Client client(server_->port());
    client.send(get_request("/tasks"));
    const auto all = client.read_answer(30s);
    ASSERT_TRUE(all.has_value());
    std::string expected_list = "[";
    std::map<std::uint64_t, const std::string*> by_id;
    for (const auto& result : results) {
        for (const auto& [key, json] : result.tasks) {
            by_id[number_field(json, "id").value_or(0)] = &json;
        }
    }
    for (const auto& [id, json] : by_id) {
        expected_list += (expected_list.size() > 1 ? "," : "") + *json;
    }
    expected_list += "]";
    EXPECT_EQ(by_id.size(), expected_tasks);
    EXPECT_TRUE(all->body == expected_list) << "the table differs from what was acknowledged";

    std::string counts;
    for (const auto& [status, n] : statuses) {
        counts += " " + std::to_string(status) + ":" + std::to_string(n);
    }
    std::cout << "[ figures  ] " << client_count << " clients, " << requests << " requests in "
              << std::chrono::duration_cast<std::chrono::seconds>(duration).count()
              << " s; statuses:" << counts << " plus " << duplicates << " duplicate-key 500s provoked; "
              << expected_tasks << " tasks at the end\n";
}

} // namespace
} // namespace quorix::e2e
