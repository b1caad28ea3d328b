// The HTTP layer of the real binary, over raw sockets: persistence, HTTP/1.0,
// answers of the HTTP layer itself, the HTTP/2 preface, bodies (limit,
// 100-continue, chunked), pipelining and parallel connections.

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "shared_server.hpp"

namespace quorix::e2e {
namespace {

// The exact body that /health answers; every test compares it byte for byte, so any change to that
// answer shows up here first.
const std::string health_body = R"({"message":"OK"})";

// Adds nothing of its own: every test runs with what SharedServerTest provides, including server_.
class HttpEndToEnd : public SharedServerTest {};

// Builds a complete POST /tasks whose content-length is taken from the body, e.g. "{}" gives
// "content-length: 2". Each entry in `fields` must end in "\r\n", because it is placed as is just
// before content-length.
std::string post_tasks(std::string_view body, std::string_view fields = {}) {
    return "POST /tasks HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n" + std::string(fields) +
           "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Three requests on one socket: an HTTP/1.1 answer carries no connection header because
// persistence is the default, yet it must still carry a date.
TEST_F(HttpEndToEnd, KeepAliveServesManyRequestsOnOneConnection) {
    auto client = connect();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.send(get_request("/health")));
        const auto answer = client.read_answer();
        ASSERT_TRUE(answer.has_value()) << i;
        EXPECT_EQ(answer->status_line, "HTTP/1.1 200 OK");
        EXPECT_EQ(answer->body, health_body);
        EXPECT_FALSE(answer->header("connection").has_value());
        EXPECT_TRUE(answer->header("date").has_value());
    }
    // No stray bytes may follow the third answer, such as a duplicate answer or a close notice.
    EXPECT_TRUE(client.stays_silent(100ms));
}

// HTTP/1.0 closes by default, so the first socket must see "connection: close" and then end with
// nothing more; the second asks for keep-alive and must get it echoed on both of its answers.
TEST_F(HttpEndToEnd, Http10ClosesUnlessAskedToKeepAlive) {
    auto plain = connect();
    plain.send("GET /health HTTP/1.0\r\n\r\n");
    const auto closed = plain.read_answer();
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(closed->header("connection"), "close");
    EXPECT_EQ(closed->body, health_body);
    EXPECT_TRUE(plain.closed_without_bytes());

    auto kept = connect();
    for (int i = 0; i < 2; ++i) {
        kept.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        const auto answer = kept.read_answer();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status_line, "HTTP/1.0 200 OK");
        EXPECT_EQ(answer->header("connection"), "keep-alive");
    }
}

TEST_F(HttpEndToEnd, InvalidRequestsAreAnsweredByTheHttpLayerAndClosed) {
    std::string many_fields;
    // Builds 101 distinct header fields, each "x-N: v"; the case that uses them expects 431.
    for (int i = 0; i < 101; ++i) {
        many_fields += "x-" + std::to_string(i) + ": v\r\n";
    }
    // Five malformed requests, each paired with its expected status: a request line that is not
    // HTTP, a field without a colon, too many fields, one 420,000-byte field, and a 70,000-byte
    // target.
    const std::vector<std::pair<std::string, int>> cases = {
        {"NOT HTTP AT ALL\r\n\r\n", 400},
        {"GET /health HTTP/1.1\r\nno colon here\r\n\r\n", 400},
        {"GET /health HTTP/1.1\r\n" + many_fields + "\r\n", 431},
        {"GET /health HTTP/1.1\r\nx-big: " + std::string(420'000, 'b') + "\r\n\r\n", 431},
        {"GET /" + std::string(70'000, 'a') + " HTTP/1.1\r\n\r\n", 414},
    };
    // Each case gets a new connection, because every refusal must close its socket: no connection
    // header but "close", an empty body and no bytes afterwards.
    for (const auto& [request, status] : cases) {
        SCOPED_TRACE(status);
        auto client = connect();
        client.send(request);
        const auto answer = client.read_answer();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, status) << answer->describe();
        EXPECT_EQ(answer->header("connection"), "close");
        EXPECT_EQ(answer->header("content-length"), "0");
        EXPECT_EQ(answer->body, "");
        EXPECT_TRUE(client.closed_without_bytes());
    }
}

// An HTTP/2 client preface followed by nine further bytes; the server must drop the socket without
// writing even an error answer.
TEST_F(HttpEndToEnd, Http2PrefaceIsClosedWithoutAnyBytes) {
    auto client = connect();
    client.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9));
    EXPECT_TRUE(client.closed_without_bytes());
}

// A 3,000,000-byte body with a /health request queued behind it. The send runs on its own thread
// because the server may answer and stop reading early; a blocking send on the main thread would
// then never get to read that answer.
TEST_F(HttpEndToEnd, BodyPastTheLimitIsAnsweredThenTheConnectionCloses) {
    auto client = connect();
    const std::string request = post_tasks(std::string(3'000'000, ' ')) + get_request("/health");
    std::thread sender([&] { client.send(request); });
    const auto answer = client.read_answer();
    sender.join();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->header("connection"), "close");
    // The unread body is never taken for the next request.
    const auto rest = client.read_until_closed();
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(*rest, "");
}

TEST_F(HttpEndToEnd, ExpectContinueAndChunkedBodiesReachTheApplication) {
    const std::string body = "{}";
    // The reference: the same body with a content-length.
    const auto reference = exchange(server_->port(), post_tasks(body));
    ASSERT_TRUE(reference.has_value());

    auto client = connect();
    // Only the head is sent here; the body is held back until the interim answer arrives, as
    // 100-continue requires.
    client.send("POST /tasks HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: 2\r\n"
                "expect: 100-continue\r\n\r\n");
    const auto interim = client.read_answer();
    ASSERT_TRUE(interim.has_value());
    EXPECT_EQ(interim->status_line, "HTTP/1.1 100 Continue");
    client.send(body);
    const auto after_continue = client.read_answer();
    ASSERT_TRUE(after_continue.has_value());
    EXPECT_EQ(after_continue->status, reference->status);
    EXPECT_EQ(after_continue->body, reference->body);

    // The same "{}" sent as two one-byte chunks and the terminating zero chunk; it must reach the
    // application reassembled, exactly like the reference.
    client.send("POST /tasks HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                "transfer-encoding: chunked\r\n\r\n1\r\n{\r\n1\r\n}\r\n0\r\n\r\n");
    const auto chunked = client.read_answer();
    ASSERT_TRUE(chunked.has_value());
    EXPECT_EQ(chunked->status, reference->status);
    EXPECT_EQ(chunked->body, reference->body);

    // Still usable afterwards.
    client.send(get_request("/health"));
    const auto health = client.read_answer();
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->body, health_body);
}

// Three requests in one write; the answers must come back in request order, with the 404 in the
// middle.
TEST_F(HttpEndToEnd, PipelinedRequestsAreAnsweredInOrder) {
    auto client = connect();
    client.send(get_request("/health") + get_request("/nowhere") + get_request("/health"));
    const std::vector<int> expected = {200, 404, 200};
    for (const int status : expected) {
        const auto answer = client.read_answer();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, status);
    }
}

// Twenty threads each run five rounds on their own connection. Thread i writes only statuses[i],
// so no two threads touch the same element.
TEST_F(HttpEndToEnd, TwentyParallelConnectionsAreAllAnswered) {
    std::vector<std::thread> threads;
    std::vector<int> statuses(20, 0);
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        threads.emplace_back([&statuses, i] {
            // Failures are recorded rather than asserted inside the thread, and an exception from
            // connecting leaves the entry at 0; the single comparison after all joins reports
            // every failing connection.
            try {
                auto client = connect();
                for (int round = 0; round < 5; ++round) {
                    client.send(get_request("/health"));
                    const auto answer = client.read_answer();
                    if (!answer || answer->status != 200) {
                        return;
                    }
                }
                statuses[i] = 200;
            } catch (const std::exception&) {
                // left at 0: reported below
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(statuses, std::vector<int>(20, 200));
}

} // namespace
} // namespace quorix::e2e
