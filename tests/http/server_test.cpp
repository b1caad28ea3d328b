// The HTTP layer in-process: a real server on a loopback port with a stub
// application that echoes what it was given, driven by raw bytes. Covers
// framing, persistence, limits, bodies, `100 Continue`, answer batching and
// blocking threads. The deadlines have a table of their own
// (deadline_test.cpp).

#include "http/server.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "large_answer.hpp"
#include "test_server.hpp"

namespace quorix::http {
namespace {

using namespace std::chrono_literals;
using e2e::Answer;
using e2e::Client;

// Echoes the request: method, target, content type, and the body or the
// too-large flag, one per line.
Response echo(const Request& request) {
    Response response;
    if (request.target == "/large") {
        response.body = large_body();
        return response;
    }
    if (request.target == "/large-chunked") {
        response.body = appended(large_body());
        return response;
    }
    response.headers.add("content-type", "text/plain");
    response.body = std::string(request.method) + "\n" + std::string(request.target) + "\n" +
                    (request.content_type ? std::string(*request.content_type) : "(none)") + "\n" +
                    (request.body_too_large ? "too large" : "body " + std::to_string(request.body.size())) +
                    "\n" + std::string(request.body);
    if (request.target == "/no-content") {
        response.status = 204;
        response.body.clear();
    } else if (request.target == "/throw") {
        throw std::runtime_error("application failure");
    } else if (request.target == "/slow") {
        std::this_thread::sleep_for(600ms);
    }
    return response;
}

// What the echo decides from a head: /refuse is refused at once (as a body
// of the wrong content type is), /no-body takes none; every other route reads
// its body.
Admission admit_echo(const Request& head) {
    Admission admission;
    admission.takes_body = head.target != "/no-body";
    if (head.target == "/refuse") {
        Response refused;
        refused.status = 415;
        admission.answer = std::move(refused);
    }
    return admission;
}

std::string echoed(std::string_view method, std::string_view target, std::string_view content_type,
                   std::string_view body) {
    return std::string(method) + "\n" + std::string(target) + "\n" + std::string(content_type) + "\nbody " +
           std::to_string(body.size()) + "\n" + std::string(body);
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    // With `blocking`, every call is one that may block.
    void start(ServerSettings settings, bool blocking = false) {
        server_.reset();
        const auto respond = [this](const Request& r) {
            ++calls_;
            {
                const std::lock_guard lock(seen_mutex_);
                seen_.emplace_back(r.target);
            }
            return echo(r);
        };
        const auto admit = [blocking](const Request& head) {
            auto admission = admit_echo(head);
            admission.blocking = blocking;
            return admission;
        };
        auto started = start_test_server(settings, Application(respond, admit));
        ASSERT_TRUE(started.server != nullptr);
        server_ = std::move(started.server);
        port_ = started.port;
    }

    Client connect() { return Client(port_); }

    std::unique_ptr<Server> server_;
    std::uint16_t port_ = 0;
    std::atomic<int> calls_{0};
    std::mutex seen_mutex_;
    std::vector<std::string> seen_; // the targets the application was given, in order
};

std::string post(std::string_view target, std::string_view body, std::string_view fields = {}) {
    return "POST " + std::string(target) + " HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n" +
           std::string(fields) + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
}

// ------------------------------------------------------------------ framing

TEST_F(ServerTest, AnswerHeadIsWrittenInOrderWithLowerCaseNames) {
    auto client = connect();
    client.send("GET /health?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status_line, "HTTP/1.1 200 OK");
    ASSERT_EQ(answer->headers.size(), 3u) << answer->describe();
    EXPECT_EQ(answer->headers[0], (std::pair<std::string, std::string>{"content-type", "text/plain"}));
    EXPECT_EQ(answer->headers[1].first, "content-length");
    EXPECT_EQ(answer->headers[1].second, std::to_string(answer->body.size()));
    EXPECT_EQ(answer->headers[2].first, "date");
    EXPECT_EQ(answer->headers[2].second.size(), 29u);
    EXPECT_TRUE(answer->headers[2].second.ends_with(" GMT"));
    EXPECT_EQ(answer->body, echoed("GET", "/health?x=1", "(none)", ""));
}

TEST_F(ServerTest, HeadAnd204AnswersCarryNoBody) {
    auto client = connect();
    client.send("HEAD /thing HTTP/1.1\r\nhost: x\r\n\r\n");
    const auto head = client.read_answer(10s, true);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("content-length"), std::to_string(echoed("HEAD", "/thing", "(none)", "").size()));
    client.send("HEAD /large-chunked HTTP/1.1\r\nhost: x\r\n\r\n");
    const auto chunked = client.read_answer(10s, true);
    ASSERT_TRUE(chunked.has_value());
    EXPECT_EQ(chunked->header("content-length"), std::to_string(large_body().size()));

    client.send(e2e::get_request("/no-content"));
    const auto none = client.read_answer();
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->status_line, "HTTP/1.1 204 No Content");
    EXPECT_FALSE(none->header("content-length").has_value());

    // Nothing stray was written: the next answer starts right away.
    client.send(e2e::get_request("/after"));
    const auto after = client.read_answer();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->body, echoed("GET", "/after", "(none)", ""));
}

TEST_F(ServerTest, ApplicationSeesOriginFormTargetAndFirstContentType) {
    auto client = connect();
    client.send("GET http://example.com:3030/tasks?role=ROOT HTTP/1.1\r\nhost: x\r\n"
                "Content-Type: text/plain; charset=UTF-8\r\ncontent-type: application/json\r\n\r\n");
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, echoed("GET", "/tasks?role=ROOT", "text/plain; charset=UTF-8", ""));
}

TEST_F(ServerTest, ApplicationFailureBecomes500AndServingGoesOn) {
    auto client = connect();
    client.send(e2e::get_request("/throw"));
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status_line, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(answer->body, "");
    client.send(e2e::get_request("/next"));
    ASSERT_TRUE(client.read_answer().has_value());
}

// ------------------------------------------------------------------ persistence

TEST_F(ServerTest, PersistenceFollowsVersionAndConnectionField) {
    struct Case {
        const char* name;
        std::string request;
        std::string status_line;
        std::optional<std::string> connection; // header in the answer
        bool stays_open;
    };
    const std::vector<Case> cases = {
        {"1.1 default", "GET /a HTTP/1.1\r\nhost: x\r\n\r\n", "HTTP/1.1 200 OK", std::nullopt, true},
        {"1.1 close", "GET /a HTTP/1.1\r\nhost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", "close",
         false},
        {"1.0 default", "GET /a HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "close", false},
        {"1.0 keep-alive", "GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "HTTP/1.0 200 OK",
         "keep-alive", true},
        {"1.0 keep-alive, lower case", "GET /a HTTP/1.0\r\nconnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK",
         "keep-alive", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = connect();
        for (int round = 0; round < (c.stays_open ? 3 : 1); ++round) {
            ASSERT_TRUE(client.send(c.request));
            const auto answer = client.read_answer();
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(answer->status_line, c.status_line);
            EXPECT_EQ(answer->header("connection"), c.connection);
        }
        if (c.stays_open) {
            EXPECT_TRUE(client.stays_silent(100ms));
        } else {
            EXPECT_TRUE(client.closed_without_bytes(5s));
        }
    }
}

// Small quick answers may wait for one round through the scheduler before
// they are written; slow and large ones never do. Calls made on blocking
// threads come back to their connection. Either way every answer goes out,
// in order.
struct ServingMode {
    const char* name;
    bool batch_answers;
    unsigned blocking_threads; // every call is one that may block
};

class AnswerOrderTest : public ServerTest, public ::testing::WithParamInterface<ServingMode> {
protected:
    void SetUp() override {
        ServerSettings settings;
        settings.batch_answers = GetParam().batch_answers;
        settings.blocking_threads = GetParam().blocking_threads;
        start(settings, GetParam().blocking_threads > 0);
    }
};

TEST_P(AnswerOrderTest, PipelinedRequestsAreAnsweredInOrder) {
    auto client = connect();
    std::string batch;
    for (int i = 0; i < 5; ++i) {
        batch += i == 2 ? post("/p2", "{\"n\":2}") : e2e::get_request("/p" + std::to_string(i));
    }
    batch += "\r\n"; // a stray empty line between requests is tolerated
    batch += e2e::get_request("/slow") + e2e::get_request("/large") + e2e::get_request("/last");
    client.send(batch);
    for (int i = 0; i < 5; ++i) {
        const auto answer = client.read_answer();
        ASSERT_TRUE(answer.has_value()) << i;
        const std::string target = "/p" + std::to_string(i);
        EXPECT_EQ(answer->body, i == 2 ? echoed("POST", target, "application/json", "{\"n\":2}")
                                       : echoed("GET", target, "(none)", ""));
    }
    const auto slow = client.read_answer();
    ASSERT_TRUE(slow.has_value());
    EXPECT_EQ(slow->body, echoed("GET", "/slow", "(none)", ""));
    const auto large = client.read_answer();
    ASSERT_TRUE(large.has_value());
    EXPECT_TRUE(large->body == large_body());
    const auto last = client.read_answer();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->body, echoed("GET", "/last", "(none)", ""));
}

TEST_P(AnswerOrderTest, TwentyParallelConnectionsAreAllAnswered) {
    std::vector<Client> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(connect());
    }
    for (int i = 0; i < 20; ++i) {
        clients[static_cast<std::size_t>(i)].send(e2e::get_request("/c" + std::to_string(i)));
    }
    for (int i = 0; i < 20; ++i) {
        const auto answer = clients[static_cast<std::size_t>(i)].read_answer();
        ASSERT_TRUE(answer.has_value()) << i;
        EXPECT_EQ(answer->body, echoed("GET", "/c" + std::to_string(i), "(none)", ""));
    }
}

// The same pipeline written whole, in random pieces and byte by byte: each
// answer belongs to its request, and a malformed request ends the connection
// with nothing after it answered.
TEST_P(AnswerOrderTest, PipelineArrivingInAnyPiecesIsAnsweredInOrder) {
    struct Pipelined {
        std::string bytes;
        std::string body; // the echo expected
        bool head = false;
    };
    std::vector<Pipelined> requests;
    std::vector<std::string> targets;
    for (int i = 0; i < 60; ++i) {
        const std::string target = "/p" + std::to_string(i);
        targets.push_back(target);
        const std::string json = "{\"n\":" + std::to_string(i) + "}";
        switch (i % 4) {
        case 0:
            requests.push_back({post(target, json), echoed("POST", target, "application/json", json)});
            break;
        case 1:
            requests.push_back({e2e::get_request(target), echoed("GET", target, "(none)", "")});
            break;
        case 2:
            requests.push_back({"HEAD " + target + " HTTP/1.1\r\nhost: x\r\n\r\n",
                                echoed("HEAD", target, "(none)", ""), true});
            break;
        default: // two chunks, each under ten bytes: the decimal size is the hex one
            requests.push_back({"POST " + target +
                                    " HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                                    "transfer-encoding: chunked\r\n\r\n2\r\n" +
                                    json.substr(0, 2) + "\r\n" + std::to_string(json.size() - 2) + "\r\n" +
                                    json.substr(2) + "\r\n0\r\n\r\n",
                                echoed("POST", target, "application/json", json)});
            break;
        }
    }
    std::string bytes;
    for (const auto& r : requests) {
        bytes += r.bytes;
    }
    bytes += "NOT A REQUEST\r\n\r\n" + e2e::get_request("/never");

    std::mt19937 random(20240601);
    for (const std::size_t max_piece : {std::size_t{0}, std::size_t{64}, std::size_t{1}}) {
        SCOPED_TRACE("pieces of at most " + std::to_string(max_piece) + " bytes");
        {
            const std::lock_guard lock(seen_mutex_);
            seen_.clear();
        }
        auto client = connect();
        std::jthread sender([&] {
            for (std::size_t at = 0; at < bytes.size();) {
                const auto n = max_piece == 0 ? bytes.size() : 1 + random() % max_piece;
                if (!client.send(std::string_view(bytes).substr(at, n))) {
                    return;
                }
                at += n;
            }
        });
        // On a failed assertion the sender may be stuck in a send: cut the
        // connection so that it returns and can be joined.
        struct Unblock {
            Client& client;
            ~Unblock() { ::shutdown(client.fd(), SHUT_RDWR); }
        } unblock{client};
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const auto answer = client.read_answer(20s, requests[i].head);
            ASSERT_TRUE(answer.has_value()) << "request " << i;
            ASSERT_EQ(answer->status, 200) << "request " << i;
            if (requests[i].head) {
                EXPECT_EQ(answer->header("content-length"), std::to_string(requests[i].body.size())) << i;
            } else {
                EXPECT_EQ(answer->body, requests[i].body) << "request " << i;
            }
        }
        const auto rejected = client.read_answer();
        ASSERT_TRUE(rejected.has_value());
        EXPECT_EQ(rejected->status, 400);
        EXPECT_EQ(rejected->header("connection"), "close");
        EXPECT_TRUE(client.closed_without_bytes()) << "a request after a malformed one was answered";
        // The application was given the requests one by one, in order.
        const std::lock_guard lock(seen_mutex_);
        EXPECT_EQ(seen_, targets);
    }
}

INSTANTIATE_TEST_SUITE_P(Serving, AnswerOrderTest,
                         ::testing::Values(ServingMode{"Unbatched", false, 0},
                                           ServingMode{"Batched", true, 0},
                                           ServingMode{"BlockingThreads", true, 2}),
                         [](const ::testing::TestParamInfo<ServingMode>& serving) {
                             return serving.param.name;
                         });

// Calls that may block run on the server's blocking threads: while every one
// of them waits, and more wait for a thread, the workers go on serving other
// connections. Their number given when serving starts is the one that holds.
TEST(BlockingThreads, OtherConnectionsAreServedWhileEveryBlockingThreadWaits) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        int entered = 0;
        bool open = false;
        void release() {
            {
                const std::lock_guard lock(mutex);
                open = true;
            }
            changed.notify_all();
        }
    } gate;
    const auto respond = [&gate](const Request& request) {
        if (request.target == "/block") {
            std::unique_lock lock(gate.mutex);
            ++gate.entered;
            gate.changed.notify_all();
            gate.changed.wait(lock, [&gate] { return gate.open; });
        }
        Response response;
        response.body = std::string(request.target);
        return response;
    };
    const auto admit = [](const Request& head) {
        Admission admission;
        admission.takes_body = true;
        admission.blocking = head.target == "/block";
        return admission;
    };
    ServerSettings settings;
    settings.blocking_threads = 1;
    auto started = start_test_server(settings, Application(respond, admit), nullptr, 2); // two workers
    ASSERT_TRUE(started.server != nullptr);
    // Released before the server stops, whatever happens: it waits for calls under way.
    const std::unique_ptr<Gate, void (*)(Gate*)> release_at_end(&gate, [](Gate* g) { g->release(); });

    std::vector<Client> blocked;
    for (int i = 0; i < 4; ++i) {
        blocked.emplace_back(started.port);
        ASSERT_TRUE(blocked.back().send(e2e::get_request("/block")));
    }
    {
        std::unique_lock lock(gate.mutex);
        ASSERT_TRUE(gate.changed.wait_for(lock, 5s, [&gate] { return gate.entered == 2; }));
    }
    for (int i = 0; i < 3; ++i) {
        const auto answer = e2e::exchange(started.port, e2e::get_request("/health"));
        ASSERT_TRUE(answer.has_value()) << i;
        EXPECT_EQ(answer->body, "/health");
    }
    {
        const std::lock_guard lock(gate.mutex);
        EXPECT_EQ(gate.entered, 2) << "more calls than blocking threads ran at once";
    }
    gate.release();
    for (auto& client : blocked) {
        const auto answer = client.read_answer();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->body, "/block");
        // The connection goes on after its call came back.
        ASSERT_TRUE(client.send(e2e::get_request("/after")));
        const auto after = client.read_answer();
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->body, "/after");
    }
}

// An accept that finds no descriptor left is tried again a second later.
TEST_F(ServerTest, AcceptingResumesAfterRunningOutOfDescriptors) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The client's socket is made first; then every descriptor under a
    // lowered limit is taken, so that the server's accept of the connection
    // finds none left whatever else in the process opens and closes files.
    auto socket = Client::Socket::make();
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(highest) + 8;
    std::vector<int> fillers;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::dup(0)) >= 0;) {
        fillers.push_back(fd);
    }
    ASSERT_FALSE(fillers.empty());

    std::optional<Client> client;
    try {
        client.emplace(socket, port_);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    std::this_thread::sleep_for(300ms); // the server meets the exhausted table meanwhile
    for (const int fd : fillers) {
        ::close(fd);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(client.has_value());

    client->send(e2e::get_request("/late"));
    const auto answer = client->read_answer(5s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, echoed("GET", "/late", "(none)", ""));
}

// ------------------------------------------------------------------ rejected heads

TEST_F(ServerTest, InvalidHeadsAreAnsweredByTheServerAndClosed) {
    const std::string long_target = "/" + std::string(65534, 'a');
    std::string many_fields;
    for (int i = 0; i < 101; ++i) {
        many_fields += "x-f" + std::to_string(i) + ": v\r\n";
    }
    struct Case {
        const char* name;
        std::string request;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"garbage", "GARBAGE\r\n\r\n", 400},
        {"garbage without a head end", "HELLO THERE\r\n", 400},
        {"four words", "NOT HTTP AT ALL\r\n\r\n", 400},
        {"bad version", "GET / HTTP/2.0\r\n\r\n", 400},
        {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", 400},
        {"no version", "GET /\r\n\r\n", 400},
        {"space in target", "GET /a b HTTP/1.1\r\n\r\n", 400},
        {"control character in target", "GET /a\x01 HTTP/1.1\r\n\r\n", 400},
        {"unencoded byte in target", "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", 400},
        {"field without colon", "GET / HTTP/1.1\r\nbad header\r\n\r\n", 400},
        {"space before colon", "GET / HTTP/1.1\r\nhost : x\r\n\r\n", 400},
        {"bad content-length", "POST / HTTP/1.1\r\ncontent-length: abc\r\n\r\n", 400},
        {"two content-lengths", "POST / HTTP/1.1\r\ncontent-length: 1\r\ncontent-length: 2\r\n\r\nab", 400},
        {"transfer coding without chunked", "POST / HTTP/1.1\r\ntransfer-encoding: gzip\r\n\r\nxyz", 400},
        {"transfer coding in HTTP/1.0", "POST / HTTP/1.0\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n",
         400},
        {"length and chunked",
         "POST / HTTP/1.1\r\ncontent-length: 3\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"target too long", "GET " + long_target + "x HTTP/1.1\r\nhost: x\r\n\r\n", 414},
        {"too many fields", "GET / HTTP/1.1\r\n" + many_fields + "\r\n", 431},
        {"head too large", "GET / HTTP/1.1\r\nx-big: " + std::string(417'792, 'b') + "\r\n\r\n", 431},
        {"head too large, never ending", "GET / HTTP/1.1\r\nx-big: " + std::string(500'000, 'b'), 431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = connect();
        client.send(c.request);
        const auto answer = client.read_answer();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, static_cast<int>(c.status)) << answer->describe();
        EXPECT_EQ(answer->version, "HTTP/1.1");
        EXPECT_EQ(answer->header("content-length"), "0");
        EXPECT_EQ(answer->header("connection"), "close");
        EXPECT_TRUE(answer->header("date").has_value());
        EXPECT_EQ(answer->body, "");
        EXPECT_TRUE(client.closed_without_bytes(5s));
    }
    EXPECT_EQ(calls_.load(), 0);
}

TEST_F(ServerTest, LimitsAcceptHeadsRightAtTheBoundary) {
    std::string fields;
    for (int i = 0; i < 99; ++i) { // with host: 100 fields
        fields += "x-f" + std::to_string(i) + ": v\r\n";
    }
    const std::string head_start = "GET / HTTP/1.1\r\nhost: x\r\nx-big: ";
    const std::string full_head = head_start + std::string(417'792 - head_start.size() - 4, 'b') + "\r\n\r\n";
    ASSERT_EQ(full_head.size(), 417'792u);

    const std::vector<std::string> requests = {
        "GET /" + std::string(65533, 'a') + " HTTP/1.1\r\nhost: x\r\n\r\n", // target of 65,534 bytes
        "GET / HTTP/1.1\r\nhost: x\r\n" + fields + "\r\n",
        full_head,
    };
    for (const auto& request : requests) {
        auto client = connect();
        client.send(request);
        const auto answer = client.read_answer();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, 200) << answer->describe();
    }
}

// A GET head of exactly `size` bytes, its fields sharing the room equally.
std::string head_of_size(std::size_t size, std::size_t fields) {
    std::string head = "GET / HTTP/1.1\r\nhost: x\r\n";
    const std::size_t room = size - head.size() - 2; // the empty line that ends the head
    for (std::size_t i = 0; i < fields; ++i) {
        const std::string start = "x-f" + std::to_string(i) + ": ";
        const std::size_t line = room / fields + (i + 1 == fields ? room % fields : 0);
        head += start + std::string(line - start.size() - 2, 'b') + "\r\n";
    }
    return head + "\r\n";
}

TEST_F(ServerTest, HeadLimitCountsTheWholeHeadHoweverItIsParsed) {
    // One long field is parsed once the head is complete; ninety fields are
    // parsed as they arrive, read after read, and still count together.
    for (const std::size_t fields : {std::size_t{1}, std::size_t{90}}) {
        for (const std::size_t size : {std::size_t{417'792}, std::size_t{417'793}}) {
            SCOPED_TRACE(std::to_string(fields) + " fields, " + std::to_string(size) + " bytes");
            const auto head = head_of_size(size, fields);
            ASSERT_EQ(head.size(), size);
            auto client = connect();
            client.send(head);
            const auto answer = client.read_answer();
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(answer->status, size == 417'792 ? 200 : 431);
        }
    }
}

TEST_F(ServerTest, HeadSplitInsideItsLastLineEndIsAnswered) {
    // The first read ends inside the head's final CRLF, after the parser has
    // taken the lines before it: the rest completes the head.
    struct Case {
        std::string first;
        std::string rest;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"GET /a HTTP/1.1\r\nhost: x\r\n\r", "\n", echoed("GET", "/a", "(none)", "")},
        {"GET /a HTTP/1.1\r\n\r", "\n", echoed("GET", "/a", "(none)", "")},
        {"GET /a HTTP/1.1\r\nhost: x\r\n", "\r\n", echoed("GET", "/a", "(none)", "")},
        {"POST /b HTTP/1.1\r\ncontent-length: 2\r\n\r", "\nab", echoed("POST", "/b", "(none)", "ab")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        auto client = connect();
        ASSERT_TRUE(client.send(c.first));
        std::this_thread::sleep_for(100ms); // the server reads the first part alone
        ASSERT_TRUE(client.send(c.rest));
        const auto answer = client.read_answer(5s);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, c.expected);
    }
}

TEST_F(ServerTest, HeadArrivingInPiecesIsRefusedForItsFirstFault) {
    // The first read ends inside the request line; the head then passes the
    // limit without an end. Its malformed field still decides, as when the
    // head arrives whole, not its size.
    auto client = connect();
    ASSERT_TRUE(client.send("GET / HTTP"));
    std::this_thread::sleep_for(100ms); // the server reads the first part alone
    const std::string rest = "/1.1\r\nbad header\r\nx-big: " + std::string(500'000, 'b');
    std::jthread sender([&client, &rest] { client.send(rest); });
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->header("connection"), "close");
}

TEST_F(ServerTest, Http2PrefaceIsClosedWithoutAnAnswer) {
    for (const bool split : {false, true}) {
        auto client = connect();
        // The preface, then an empty SETTINGS frame as a client sends it.
        const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                                    std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
        if (split) {
            client.send(preface.substr(0, 5));
            std::this_thread::sleep_for(50ms);
            client.send(preface.substr(5));
        } else {
            client.send(preface);
        }
        EXPECT_TRUE(client.closed_without_bytes(5s)) << split;
    }
    EXPECT_EQ(calls_.load(), 0);
}

// ------------------------------------------------------------------ bodies

TEST_F(ServerTest, BodiesAreReadWhole) {
    const std::string two_mib(2'097'152, 'z');
    struct Case {
        const char* name;
        std::string request;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"content-length", post("/b", "{\"a\":1}"), "{\"a\":1}"},
        {"exactly the limit", post("/b", two_mib), two_mib},
        {"chunked, exactly the limit",
         "POST /b HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n"
         "100000\r\n" +
             two_mib.substr(0, 0x100000) + "\r\n100000\r\n" + two_mib.substr(0x100000) + "\r\n0\r\n\r\n",
         two_mib},
        {"chunked with trailer",
         "POST /b HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n"
         "4\r\n{\"a\"\r\n3;ext=1\r\n:1}\r\n0\r\nx-trailer: t\r\n\r\n",
         "{\"a\":1}"},
        {"empty chunked",
         "POST /b HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n"
         "0\r\n\r\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = connect();
        client.send(c.request);
        const auto answer = client.read_answer();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->body, echoed("POST", "/b", "application/json", c.body));
        EXPECT_FALSE(answer->header("connection").has_value());
        // The connection stays usable.
        client.send(e2e::get_request("/next"));
        ASSERT_TRUE(client.read_answer().has_value());
    }
}

TEST_F(ServerTest, BodyPastTheLimitIsNotReadAndTheConnectionCloses) {
    const std::string too_big(2'097'153, 'z');
    std::string chunked = "POST /b HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n";
    for (int i = 0; i < 3; ++i) {
        chunked += "100000\r\n" + std::string(0x100000, 'c') + "\r\n";
    }
    chunked += "0\r\n\r\n";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"content-length", post("/b", too_big) + e2e::get_request("/smuggled")},
        // More than the socket buffers of both ends hold.
        {"content-length, far past the limit", post("/b", std::string(8 << 20, 'z'))},
        {"content-length, body never sent",
         "POST /b HTTP/1.1\r\nhost: x\r\ncontent-length: 99999999999\r\n\r\n"},
        {"chunked", chunked + e2e::get_request("/smuggled")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        auto client = connect();
        const std::string& request = c.second;
        bool sent = false;
        std::thread sender([&client, &request, &sent] { sent = client.send(request); });
        const auto answer = client.read_answer();
        sender.join();
        // The server lingers after its answer, reading what still comes:
        // a client that sends its whole request before it reads is not cut
        // off with a reset.
        EXPECT_TRUE(sent);
        ASSERT_TRUE(answer.has_value());
        EXPECT_NE(answer->body.find("\ntoo large\n"), std::string::npos) << answer->body.substr(0, 100);
        EXPECT_EQ(answer->header("connection"), "close");
        // The rest is never taken for a new request.
        const auto rest = client.read_until_closed(5s);
        ASSERT_TRUE(rest.has_value());
        EXPECT_EQ(*rest, "");
    }
}

TEST_F(ServerTest, ContinueIsSentWhenTheApplicationWantsTheBody) {
    std::string too_large = "7\r\n{\"a\":1}\r\n";
    for (int i = 0; i < 3; ++i) {
        too_large += "100000\r\n" + std::string(0x100000, 'c') + "\r\n";
    }
    struct Case {
        const char* name;
        std::string head;
        std::string body;
        std::string echo; // a part of the final answer
        bool keeps_open;
    };
    const std::string chunked_head =
        "POST /b HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n"
        "expect: 100-continue\r\n\r\n";
    const std::vector<Case> cases = {
        {"content-length",
         "POST /b HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: 7\r\n"
         "Expect: 100-Continue\r\n\r\n",
         "{\"a\":1}", echoed("POST", "/b", "application/json", "{\"a\":1}"), true},
        {"chunked", chunked_head, "7\r\n{\"a\":1}\r\n0\r\n\r\n",
         echoed("POST", "/b", "application/json", "{\"a\":1}"), true},
        // The limit is passed only after the 100: the rest is not read.
        {"chunked past the limit", chunked_head, too_large + "0\r\n\r\n", "\ntoo large\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls_ = 0;
        auto client = connect();
        client.send(c.head);
        const auto interim = client.read_answer();
        ASSERT_TRUE(interim.has_value());
        EXPECT_EQ(interim->status_line, "HTTP/1.1 100 Continue");
        EXPECT_TRUE(interim->headers.empty());
        std::jthread sender([&client, &c] { client.send(c.body); });
        const auto answer = client.read_answer();
        ASSERT_TRUE(answer.has_value());
        EXPECT_NE(answer->body.find(c.echo), std::string::npos) << answer->body;
        // The application was called once, with the whole request.
        EXPECT_EQ(calls_.load(), 1);
        if (c.keeps_open) {
            // The body was read: the connection goes on.
            EXPECT_FALSE(answer->header("connection").has_value());
            client.send(e2e::get_request("/next"));
            EXPECT_TRUE(client.read_answer().has_value());
        } else {
            EXPECT_EQ(answer->header("connection"), "close");
            const auto rest = client.read_until_closed(5s);
            ASSERT_TRUE(rest.has_value());
            EXPECT_EQ(*rest, "");
        }
    }
}

TEST_F(ServerTest, NoContinueWithoutABodyToWaitFor) {
    // The whole request is sent at once: the first answer must be the final one.
    struct Case {
        const char* name;
        std::string request;
        std::string body; // a part of the echo
        std::optional<std::string> connection;
    };
    const std::vector<Case> cases = {
        {"no body", "POST /b HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\nexpect: 100-continue\r\n\r\n",
         "\nbody 0\n", std::nullopt},
        {"a body too large to read",
         "POST /b HTTP/1.1\r\nhost: x\r\ncontent-length: 3000000\r\nexpect: 100-continue\r\n\r\n",
         "\ntoo large\n", "close"},
        {"HTTP/1.0", "POST /b HTTP/1.0\r\ncontent-length: 2\r\nexpect: 100-continue\r\n\r\nab",
         "\nbody 2\nab", "close"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = e2e::exchange(port_, c.request);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, 200) << answer->describe();
        EXPECT_NE(answer->body.find(c.body), std::string::npos) << answer->body.substr(0, 100);
        EXPECT_EQ(answer->header("connection"), c.connection);
    }
}

// A client that waits for `100 Continue` gets the final answer at once when
// the head alone decides it, or when the route takes no body; either way the
// body it holds back is never read, and the connection closes.
TEST_F(ServerTest, RequestAnsweredFromItsHeadIsAnsweredAtOnceAndClosed) {
    struct Case {
        const char* target;
        int status;
        int calls; // of the application
    };
    for (const auto& c : {Case{"/refuse", 415, 0}, Case{"/no-body", 200, 1}}) {
        SCOPED_TRACE(c.target);
        calls_ = 0;
        auto client = connect();
        client.send("POST " + std::string(c.target) +
                    " HTTP/1.1\r\nhost: x\r\ncontent-length: 7\r\nexpect: 100-continue\r\n\r\n");
        const auto answer = client.read_answer();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, c.status);
        if (c.calls > 0) {
            EXPECT_EQ(answer->body, echoed("POST", c.target, "(none)", ""));
        }
        EXPECT_EQ(answer->header("connection"), "close");
        // A body sent anyway is never taken for a request.
        client.send("GET /x HTTP/1.1\r\nhost: x\r\n\r\n");
        EXPECT_TRUE(client.closed_without_bytes(5s));
        EXPECT_EQ(calls_.load(), c.calls);
    }
}

TEST_F(ServerTest, MalformedChunkedBodyIsRejected) {
    auto client = connect();
    client.send("POST /b HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n");
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->header("connection"), "close");
    EXPECT_TRUE(client.closed_without_bytes(5s));
}

TEST_F(ServerTest, PeerLeavingMidBodyIsNotAnswered) {
    {
        auto client = connect();
        client.send("POST /b HTTP/1.1\r\nhost: x\r\ncontent-length: 100\r\n\r\nonly a part");
    }
    // The server carries on.
    const auto answer = e2e::exchange(port_, e2e::get_request("/after"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(calls_.load(), 1);
}

} // namespace
} // namespace quorix::http
