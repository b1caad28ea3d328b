// The deadlines of a connection, in one table with short deadline settings:
// each wait (for a head, a body, an answer to be taken, the linger after a
// refusal) ends at its own deadline, counted from where that wait starts and
// reported as that wait, with nothing written; an answer taken below the
// minimum rate ends after the grace; and what is quick enough is never cut: a
// slow application, a body slower than the head deadline, heads each in
// time, a slow but steady reader above the minimum rate. Then the budget for
// unsent answers, which gives up the slowest clients' answers first. The real
// 30-second values are checked end to end (hostile_clients_test.cpp), the
// defaults in server_settings_test.cpp.

#include "http/server.hpp"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "large_answer.hpp"
#include "test_server.hpp"

namespace quorix::http {
namespace {

using namespace std::chrono_literals;
using e2e::Client;
using Clock = std::chrono::steady_clock;

// Distinct, so that a wait ended by another's deadline shows.
constexpr auto head_deadline = 300ms;
constexpr auto body_deadline = 500ms;
constexpr auto write_deadline = 700ms;
constexpr auto linger_time = 200ms;

ServerSettings short_deadlines() {
    ServerSettings settings;
    settings.head_timeout = head_deadline;
    settings.body_timeout = body_deadline;
    settings.write_timeout = write_deadline;
    settings.linger = linger_time;
    return settings;
}

// "/slow" takes twice the head deadline, "/large" and "/large-chunked" are
// far larger than the socket buffers, "/part" is a part of those, anything
// else tells its body's size.
Response application(const Request& request) {
    Response response;
    if (request.target == "/large") {
        response.body = large_body();
    } else if (request.target == "/part") {
        response.body = large_body().substr(0, 64 * 1024);
    } else if (request.target == "/large-chunked") {
        response.body = appended(large_body());
    } else {
        if (request.target == "/slow") {
            std::this_thread::sleep_for(head_deadline * 2);
        }
        response.body = "body " + std::to_string(request.body.size());
    }
    return response;
}

// The waits that deadlines ended, in order, and when the first was reported.
class Waits final : public Observer {
public:
    void answered(const Answered&) override {}
    void refused(const Refused&) override {}
    void timed_out(const TimedOut& event) override {
        {
            const std::lock_guard lock(mutex_);
            if (waits_.empty()) {
                first_ = Clock::now();
            }
            waits_.push_back(event.wait);
        }
        changed_.notify_all();
    }
    Clock::time_point first() {
        const std::lock_guard lock(mutex_);
        return first_;
    }
    // The waits reported so far, once there are `count` or `within` has passed:
    // the report follows the close that the client sees.
    std::vector<Wait> seen(std::size_t count = 0, std::chrono::milliseconds within = 0ms) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, within, [&] { return waits_.size() >= count; });
        return waits_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Wait> waits_;
    Clock::time_point first_{};
};

// Once an answer is over, on whichever worker thread, its chunks are given
// back; the server may finish a moment after the client has seen the end.
// Waits until chunks are in use (`in_use`) or, by default, all given back.
bool chunks_released(std::chrono::milliseconds within, bool in_use = false) {
    const auto until = Clock::now() + within;
    while ((chunk_pool::in_use() > 0) != in_use) {
        if (Clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Sends `bytes` one at a time, each `every` after the last, until they are
// all sent or the server has closed.
void trickle(Client& client, std::string_view bytes, std::chrono::milliseconds every) {
    for (const char byte : bytes) {
        std::this_thread::sleep_for(every);
        if (!client.send(std::string_view(&byte, 1))) {
            return;
        }
    }
}

std::string read_whole(Client& client, std::string_view target) {
    client.send(e2e::get_request(target));
    const auto answer = client.read_answer(120s);
    return answer ? answer->body : "(no answer)";
}

enum class Ends { head, body, write, rate, linger, never };

struct Case {
    const char* name;
    Ends ends; // the wait whose deadline ends the connection; never: all is answered
    // What the client does; returns when the wait that ends began.
    std::function<Clock::time_point(Client&)> play;
    int receive_buffer = 0;
    ServerSettings settings = short_deadlines();
};

std::chrono::milliseconds deadline_of(const Case& c) {
    switch (c.ends) {
    case Ends::head:
        return c.settings.head_timeout;
    case Ends::body:
        return c.settings.body_timeout;
    case Ends::write:
        return c.settings.write_timeout;
    case Ends::rate:
        return c.settings.min_write_rate_grace;
    default:
        return c.settings.linger;
    }
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::vector<Case> cases() {
    const std::string body_head = "POST /b HTTP/1.1\r\nhost: x\r\ncontent-length: 100\r\n";
    const auto now = [](Client&) { return Clock::now(); };
    const auto sent = [](std::string bytes) {
        return [bytes](Client& client) {
            client.send(bytes);
            return Clock::now();
        };
    };
    const auto asked_then = [body_head](bool trickled) {
        return [asked = body_head + "expect: 100-continue\r\n\r\n", trickled](Client& client) {
            client.send(asked);
            const auto interim = client.read_answer();
            const auto began = Clock::now();
            EXPECT_TRUE(interim && interim->status == 100);
            if (trickled) {
                trickle(client, std::string(99, 'y'), body_deadline / 3);
            }
            return began;
        };
    };
    const auto not_taken = [](std::string target) {
        return [target](Client& client) {
            client.send(e2e::get_request(target));
            const auto began = Clock::now();
            if (target == "/large-chunked") {
                // The answer held for the client has its chunks...
                EXPECT_TRUE(chunks_released(5s, /*in_use=*/true));
            }
            // ...and the client takes nothing for many times the deadline.
            std::this_thread::sleep_for(write_deadline * 4);
            return began;
        };
    };
    // A write deadline long enough that a busy machine's scheduling gaps
    // between two reads stay well within it, yet far shorter than reading
    // the whole answer takes: every write makes progress within it. A
    // minimum rate that a reader pausing 10 ms between reads of its 16 KB
    // buffer passes several times over, and one pausing 200 ms does not. The
    // head deadline stays long: the next request comes only once the client
    // has read what the server finished writing long before.
    ServerSettings slow_reading;
    slow_reading.write_timeout = 1s;
    slow_reading.min_write_rate = 256 * 1024;
    slow_reading.min_write_rate_grace = 400ms;
    const auto read_slowly = [](std::string target) {
        return [target](Client& client) {
            client.pause_before_reads(10ms);
            EXPECT_TRUE(read_whole(client, target) == large_body());
            client.pause_before_reads(0ms);
            EXPECT_EQ(read_whole(client, "/after"), "body 0");
            if (target == "/large-chunked") {
                // Sent whole, the answer's chunks are back: the small ones in the pool.
                EXPECT_TRUE(chunks_released(5s));
                EXPECT_EQ(chunk_pool::kept(), chunk_pool::kept_chunks);
            }
            return Clock::now();
        };
    };
    // A refused head, then the client goes on sending: it is read and dropped
    // for the linger only, not until the (here far later) head deadline.
    ServerSettings long_head = short_deadlines();
    long_head.head_timeout = 30s;

    return {
        {"head: nothing sent", Ends::head, now},
        {"head: nothing after an answer", Ends::head,
         [](Client& client) {
             EXPECT_EQ(read_whole(client, "/one"), "body 0");
             return Clock::now();
         }},
        {"head: stalled", Ends::head, sent("GET / HTTP/1.1\r\nhost: x\r\n")},
        {"head: trickled", Ends::head,
         [](Client& client) {
             const auto began = Clock::now();
             trickle(client, "GET / HTTP/1.1\r\nx-trickle: " + std::string(40, 't'), head_deadline / 3);
             return began;
         }},
        {"body: stalled", Ends::body, sent(body_head + "\r\n" + std::string(10, 'x'))},
        {"body: trickled", Ends::body,
         [body_head](Client& client) {
             client.send(body_head + "\r\n");
             const auto began = Clock::now();
             trickle(client, std::string(99, 'y'), body_deadline / 3);
             return began;
         }},
        {"body: stalled in a chunk", Ends::body,
         sent("POST /b HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n10\r\nabc")},
        {"body: asked for and never sent", Ends::body, asked_then(false)},
        {"body: asked for and trickled", Ends::body, asked_then(true)},
        {"write: an answer not taken", Ends::write, not_taken("/large"), 8192},
        {"write: an answer in chunks not taken", Ends::write, not_taken("/large-chunked"), 8192},
        {"write: pipelined answers not taken", Ends::write,
         [](Client& client) {
             // The system holds the first answers whole when the one that
             // waits begins.
             std::string requests;
             for (int i = 0; i < 200; ++i) {
                 requests += e2e::get_request("/part");
             }
             client.send(requests);
             const auto began = Clock::now();
             std::this_thread::sleep_for(write_deadline * 4);
             return began;
         },
         8192},
        {"rate: an answer taken too slowly", Ends::rate,
         [](Client& client) {
             client.pause_before_reads(200ms);
             client.send(e2e::get_request("/large"));
             const auto began = Clock::now();
             EXPECT_FALSE(client.read_answer(10s).has_value());
             return began;
         },
         8192, slow_reading},
        {"linger after a refused head", Ends::linger,
         [](Client& client) {
             client.send("GARBAGE\r\n\r\n");
             const auto answer = client.read_answer();
             const auto began = Clock::now();
             EXPECT_TRUE(answer && answer->status == 400);
             // Taken while the server lingers; refused once it has closed.
             for (int i = 0; i < 500 && client.send("x"); ++i) {
                 std::this_thread::sleep_for(20ms);
             }
             return began;
         },
         0, long_head},
        {"an application slower than the head deadline", Ends::never,
         [](Client& client) {
             EXPECT_EQ(read_whole(client, "/slow"), "body 0");
             return Clock::now();
         }},
        {"a body slower than the head deadline", Ends::never,
         [](Client& client) {
             client.send("POST /b HTTP/1.1\r\nhost: x\r\ncontent-length: 4\r\n\r\nab");
             std::this_thread::sleep_for(head_deadline + 100ms);
             client.send("cd");
             const auto answer = client.read_answer();
             EXPECT_TRUE(answer && answer->body == "body 4");
             return Clock::now();
         }},
        {"heads each in time", Ends::never,
         [](Client& client) {
             for (int i = 0; i < 4; ++i) {
                 std::this_thread::sleep_for(head_deadline / 2);
                 EXPECT_EQ(read_whole(client, "/tick"), "body 0") << i;
             }
             return Clock::now();
         }},
        {"a slow steady reader", Ends::never, read_slowly("/large"), 8192, slow_reading},
        {"a slow steady reader of chunks", Ends::never, read_slowly("/large-chunked"), 8192, slow_reading},
    };
}

class Deadlines : public ::testing::TestWithParam<Case> {};

TEST_P(Deadlines, EachWaitEndsAtItsOwnDeadlineAndNoSooner) {
    const auto& c = GetParam();
    const auto waits = std::make_shared<Waits>();
    auto server = start_test_server(c.settings, application, waits);
    ASSERT_TRUE(server.server != nullptr);
    Client client(server.port, "127.0.0.1", c.receive_buffer);
    const auto began = c.play(client);
    if (c.ends == Ends::never) {
        EXPECT_TRUE(client.stays_silent(50ms)) << "the connection ended";
        EXPECT_TRUE(waits->seen().empty());
    } else {
        const auto rest = client.read_until_closed(10s);
        const auto waited = Clock::now() - began;
        ASSERT_TRUE(rest.has_value()) << "still open";
        if (c.ends == Ends::write || c.ends == Ends::rate) {
            EXPECT_LT(rest->size(), large_body().size());
        } else {
            EXPECT_EQ(*rest, "");
        }
        EXPECT_GE(waited, deadline_of(c) * 3 / 4);
        EXPECT_LT(waited, deadline_of(c) + 5s);
        if (c.ends == Ends::linger) {
            EXPECT_TRUE(waits->seen().empty());
        } else {
            const std::vector<Wait> expected = {c.ends == Ends::head   ? Wait::head
                                                : c.ends == Ends::body ? Wait::body
                                                : c.ends == Ends::rate ? Wait::rate
                                                                       : Wait::write};
            EXPECT_EQ(waits->seen(1, 5s), expected);
        }
        if (c.ends == Ends::write || c.ends == Ends::rate) {
            // An answer is watched closely: given up at its limit, counted
            // from the last byte its client took, not at a multiple of it.
            const auto given_up_after = waits->first() - began;
            EXPECT_GE(given_up_after, deadline_of(c) * 3 / 4);
            EXPECT_LT(given_up_after, deadline_of(c) * 3 / 2);
        }
    }
    // An answer given up or sent whole has released its chunks.
    EXPECT_TRUE(chunks_released(5s));
}

// A budget with room for one large answer: each never-reading client past it
// loses its answer (reset, given up as `budget`) long before the write
// deadline, the slowest first, so that a client that reads at once keeps its
// answer while one of theirs could have stayed.
TEST(AnswerBudget, TheSlowestClientsLoseTheirAnswersFirst) {
    ServerSettings settings = short_deadlines();
    settings.head_timeout = 30s;
    settings.write_timeout = 30s;
    settings.unsent_answer_budget = large_body().size() * 3 / 2;
    const auto waits = std::make_shared<Waits>();
    auto server = start_test_server(settings, application, waits);
    ASSERT_TRUE(server.server != nullptr);
    const auto began = Clock::now();
    std::vector<Client> unread;
    for (int i = 0; i < 3; ++i) {
        unread.emplace_back(server.port, "127.0.0.1", 8192);
        unread.back().send(e2e::get_request("/large"));
        // Each past the first puts the answers over the budget.
        EXPECT_EQ(waits->seen(static_cast<std::size_t>(i), 5s).size(), static_cast<std::size_t>(i));
    }
    // Its buffer takes more at once than theirs: faster from the start. It
    // reads steadily, slower than the server writes, so that its answer
    // waits too.
    Client reader(server.port, "127.0.0.1", 65536);
    reader.pause_before_reads(20ms);
    EXPECT_TRUE(read_whole(reader, "/large") == large_body());
    EXPECT_EQ(waits->seen(3, 5s), std::vector<Wait>(3, Wait::budget));
    for (auto& client : unread) {
        const auto rest = client.read_until_closed(5s);
        ASSERT_TRUE(rest.has_value()) << "still open";
        EXPECT_LT(rest->size(), large_body().size());
    }
    EXPECT_LT(Clock::now() - began, settings.write_timeout / 2);
    EXPECT_TRUE(chunks_released(5s));
}

INSTANTIATE_TEST_SUITE_P(Waits, Deadlines, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& row) {
                             std::string name;
                             bool upper = true;
                             for (const char ch : std::string_view(row.param.name)) {
                                 if (std::isalnum(static_cast<unsigned char>(ch)) == 0) {
                                     upper = true;
                                 } else {
                                     name += upper ? static_cast<char>(std::toupper(ch)) : ch;
                                     upper = false;
                                 }
                             }
                             return name;
                         });

} // namespace
} // namespace quorix::http
