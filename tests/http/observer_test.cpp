// What the server tells its observer: every answered request once, with its
// peer, method, target, route, status, body bytes sent and the application's
// cause of a 500; every refused request with its status and reason; every
// wait that a deadline ended, with the wait and, for bodies and answers, the
// request; and every connection's opening and closing, however it ends.

#include "http/server.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "test_server.hpp"

namespace quorix::http {
namespace {

using namespace std::chrono_literals;
using e2e::Client;

constexpr auto deadline = 300ms;

// The events, copied out of their views.
struct Event {
    std::string kind{}; // answered, timed_out, refused
    std::string peer{};
    std::string method{};
    std::string target{};
    std::string route{};
    unsigned status = 0;
    std::size_t body_bytes = 0;
    bool complete = true;
    std::optional<Failure> failure{};
    std::optional<Wait> wait{};
    bool idle = false;
    std::string reason{};
    std::chrono::microseconds duration{};
};

class Recorder final : public Observer {
public:
    void answered(const Answered& e) override {
        Event event{.kind = "answered",
                    .peer = std::string(e.peer),
                    .method = std::string(e.method),
                    .target = std::string(e.target),
                    .route = std::string(e.route),
                    .status = e.status,
                    .body_bytes = e.body_bytes,
                    .complete = e.complete,
                    .duration = e.duration};
        if (e.failure != nullptr) {
            event.failure = *e.failure;
        }
        add(std::move(event));
    }
    void timed_out(const TimedOut& e) override {
        add(Event{.kind = "timed_out",
                  .peer = std::string(e.peer),
                  .method = std::string(e.method),
                  .target = std::string(e.target),
                  .wait = e.wait,
                  .idle = e.idle});
    }
    void refused(const Refused& e) override {
        add(Event{.kind = "refused",
                  .peer = std::string(e.peer),
                  .method = std::string(e.method),
                  .target = std::string(e.target),
                  .status = e.status,
                  .reason = std::string(e.reason)});
    }

    // Counted apart from the events, whose order the tests check.
    void opened() override { connections(1, 0); }
    void closed() override { connections(0, 1); }
    // Waits until `count` connections have opened and as many closed;
    // returns the two counts.
    std::pair<std::size_t, std::size_t> wait_for_connections(std::size_t count,
                                                             std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return opened_ >= count && closed_ >= count; });
        return {opened_, closed_};
    }

    // Waits until `count` events have come; returns them all.
    std::vector<Event> wait_for(std::size_t count, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
        return events_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    void connections(std::size_t opened, std::size_t closed) {
        {
            std::lock_guard lock(mutex_);
            opened_ += opened;
            closed_ += closed;
        }
        changed_.notify_all();
    }
    void add(Event event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::size_t opened_ = 0;
    std::size_t closed_ = 0;
};

const std::string& large_body() {
    static const std::string body(4 << 20, 'x');
    return body;
}

Response application(const Request& request) {
    Response response;
    if (request.target == "/fail") {
        response.status = 500;
        response.failure =
            std::make_shared<const Failure>(Failure{"sqlite_failure", 5, "database is locked"});
    } else if (request.target == "/throw") {
        throw std::runtime_error("boom");
    } else if (request.target == "/large") {
        response.body = large_body();
    } else {
        response.body = "ok:" + std::string(request.body);
        response.route = "/{any}";
    }
    return response;
}

class ObserverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServerSettings settings;
        settings.head_timeout = deadline;
        settings.body_timeout = deadline;
        settings.write_timeout = deadline;
        auto started = start_test_server(settings, application, recorder_);
        ASSERT_TRUE(started.server != nullptr);
        server_ = std::move(started.server);
        port_ = started.port;
    }

    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
    std::unique_ptr<Server> server_;
    std::uint16_t port_ = 0;
};

TEST_F(ObserverTest, EveryAnsweredRequestIsReportedOnce) {
    Client client(port_);
    const std::string peer = client.local_address();
    struct Case {
        std::string request;
        std::string method;
        std::string target;
        unsigned status;
        std::size_t body_bytes;
        std::optional<Failure> failure;
    };
    const std::vector<Case> cases = {
        {e2e::get_request("/a?x=1"), "GET", "/a?x=1", 200, 3, std::nullopt},
        {"HEAD /a HTTP/1.1\r\nhost: x\r\n\r\n", "HEAD", "/a", 200, 0, std::nullopt},
        {"POST /b HTTP/1.1\r\nhost: x\r\ncontent-length: 4\r\n\r\nbody", "POST", "/b", 200, 7, std::nullopt},
        {"PUT /c HTTP/1.1\r\nhost: x\r\ncontent-length: 2\r\nexpect: 100-continue\r\n\r\n", "PUT", "/c", 200,
         5, std::nullopt},
        {e2e::get_request("/fail"), "GET", "/fail", 500, 0,
         Failure{"sqlite_failure", 5, "database is locked"}},
        {e2e::get_request("/throw"), "GET", "/throw", 500, 0, Failure{"exception", 0, "boom"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        ASSERT_TRUE(client.send(c.request));
        auto answer = client.read_answer(5s, c.method == "HEAD");
        ASSERT_TRUE(answer.has_value());
        if (answer->status == 100) {
            client.send("ab");
            answer = client.read_answer();
            ASSERT_TRUE(answer.has_value());
        }
        ASSERT_EQ(answer->status, static_cast<int>(c.status));
    }
    const auto events = recorder_->wait_for(cases.size());
    ASSERT_EQ(events.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& event = events[i];
        SCOPED_TRACE(c.target);
        EXPECT_EQ(event.kind, "answered");
        EXPECT_EQ(event.peer, peer);
        EXPECT_EQ(event.method, c.method);
        EXPECT_EQ(event.target, c.target);
        EXPECT_EQ(event.route, c.status == 200 ? "/{any}" : "");
        EXPECT_EQ(event.status, c.status);
        EXPECT_EQ(event.body_bytes, c.body_bytes);
        EXPECT_TRUE(event.complete);
        ASSERT_EQ(event.failure.has_value(), c.failure.has_value());
        if (c.failure) {
            EXPECT_EQ(event.failure->kind, c.failure->kind);
            EXPECT_EQ(event.failure->code, c.failure->code);
            EXPECT_EQ(event.failure->message, c.failure->message);
        }
    }
}

TEST_F(ObserverTest, RefusedRequestsAreReportedWithStatusAndReason) {
    struct Case {
        std::string name;
        std::string request;
        unsigned status;
        std::string reason;
        std::string method; // known when the head was complete
    };
    const std::vector<Case> cases = {
        {"Malformed", "GET / HTTP/1.1\r\nbad header\r\n\r\n", 400, "bad field", ""},
        {"TargetTooLong", "GET /" + std::string(65534, 'a') + " HTTP/1.1\r\n\r\n", 414, "target too long",
         ""},
        {"HeadTooLarge", "GET / HTTP/1.1\r\nx-big: " + std::string(417'792, 'b') + "\r\n\r\n", 431,
         "head too large", ""},
        {"UnknownLength", "POST /u HTTP/1.1\r\ntransfer-encoding: gzip\r\n\r\n", 400, "body length unknown",
         "POST"},
        {"BadChunk", "POST /c HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n", 400, "bad chunk",
         "POST"},
        {"Http2", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 0, "HTTP/2 connection preface", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder_->clear();
        Client client(port_);
        ASSERT_TRUE(client.send(c.request));
        ASSERT_TRUE(client.read_until_closed().has_value());
        const auto events = recorder_->wait_for(1);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, "refused");
        EXPECT_EQ(events[0].peer, client.local_address());
        EXPECT_EQ(events[0].status, c.status);
        EXPECT_EQ(events[0].reason, c.reason);
        EXPECT_EQ(events[0].method, c.method);
    }
}

TEST_F(ObserverTest, DeadlinesAreReportedWithTheirWait) {
    struct Case {
        std::string name;
        std::function<void(Client&)> act;
        int receive_buffer;
        std::vector<std::string> kinds; // the events, in order
        Wait wait;
        bool idle;
        std::string target; // of the timed-out event
    };
    const std::vector<Case> cases = {
        {"NothingSent", [](Client&) {}, 0, {"timed_out"}, Wait::head, true, ""},
        {"IdleAfterARequest",
         [](Client& client) {
             client.send(e2e::get_request("/one"));
             client.read_answer();
         },
         0,
         {"answered", "timed_out"},
         Wait::head,
         true,
         ""},
        {"HeadStalled",
         [](Client& client) { client.send("GET /slow HTTP/1.1\r\n"); },
         0,
         {"timed_out"},
         Wait::head,
         false,
         ""},
        {"BodyStalled",
         [](Client& client) { client.send("POST /b HTTP/1.1\r\nhost: x\r\ncontent-length: 9\r\n\r\nabc"); },
         0,
         {"timed_out"},
         Wait::body,
         false,
         "/b"},
        {"AnswerNotTaken",
         [](Client& client) { client.send(e2e::get_request("/large")); },
         8192,
         {"timed_out", "answered"},
         Wait::write,
         false,
         "/large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder_->clear();
        Client client(port_, "127.0.0.1", c.receive_buffer);
        c.act(client);
        // The client takes nothing until the server has closed.
        const auto events = recorder_->wait_for(c.kinds.size());
        std::vector<std::string> kinds;
        for (const auto& event : events) {
            kinds.push_back(event.kind);
            EXPECT_EQ(event.peer, client.local_address());
        }
        ASSERT_EQ(kinds, c.kinds);
        const auto& timed_out = events[c.kinds[0] == "timed_out" ? 0 : 1];
        EXPECT_EQ(timed_out.wait, c.wait);
        EXPECT_EQ(timed_out.idle, c.idle);
        EXPECT_EQ(timed_out.target, c.target);
        if (c.wait == Wait::write) {
            EXPECT_EQ(events[1].status, 200u);
            EXPECT_FALSE(events[1].complete);
            EXPECT_EQ(events[1].body_bytes, large_body().size());
            // From the head to the write given up: at least the deadline.
            EXPECT_GE(events[1].duration, deadline);
        }
    }
}

// Connections that end every way there is: closed by the client after an
// answer, closed by a deadline, refused, and closed at once.
TEST_F(ObserverTest, EveryConnectionOpensAndClosesOnce) {
    {
        Client answered(port_);
        answered.send(e2e::get_request("/a"));
        ASSERT_TRUE(answered.read_answer().has_value());
        Client stalled(port_);
        stalled.send("GET /slow HTTP/1.1\r\n");
        Client refused(port_);
        refused.send("GARBAGE\r\n\r\n");
        Client silent(port_);
        ASSERT_TRUE(stalled.closed_without_bytes());
        ASSERT_TRUE(refused.read_until_closed().has_value());
    }
    EXPECT_EQ(recorder_->wait_for_connections(4), std::make_pair(std::size_t{4}, std::size_t{4}));
    // Nothing more comes.
    std::this_thread::sleep_for(deadline);
    EXPECT_EQ(recorder_->wait_for_connections(4), std::make_pair(std::size_t{4}, std::size_t{4}));
}

} // namespace
} // namespace quorix::http
