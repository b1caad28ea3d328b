// The response head as our serializer writes it: status line, the
// application's headers in order, connection, content-length, date.

#include "http/response_writer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorix::http {
namespace {

// Fixed so that each expected head can spell its date line literally; the writer puts it last,
// just before the empty line that ends the head.
constexpr std::string_view date = "Tue, 15 Dec 2026 04:33:54 GMT";

TEST(ResponseWriter, WritesHeadsExactly) {
    struct Case {
        const char* name;
        Response response;
        // An empty {} gives HTTP/1.1 with no connection field; {true, keep_alive} shows that a
        // true first member makes the status line HTTP/1.0.
        Framing framing;
        std::string head;
    };
    Response json;
    json.headers.add("content-type", "application/json");
    json.headers.add("vary", "origin");
    json.body = R"({"message":"OK"})";

    // Same head as json: the body is cleared, but content_length 16 keeps the length of
    // {"message":"OK"} (16 bytes), as the answer to a HEAD request needs.
    Response head_answer = json;
    head_answer.body.clear();
    head_answer.content_length = 16;

    // A 204 gets its application headers and date but no content-length line.
    Response no_content;
    no_content.status = 204;
    no_content.headers.add("access-control-allow-origin", "*");

    // With an empty body the writer still sends content-length: 0.
    Response not_found;
    not_found.status = 404;

    // A code with no known reason phrase leaves the status line ending in the code and one space.
    Response unknown;
    unknown.status = 299;

    const std::vector<Case> cases = {
        {"json",
         json,
         {},
         "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nvary: origin\r\ncontent-length: 16\r\n"
         "date: Tue, 15 Dec 2026 04:33:54 GMT\r\n\r\n"},
        {"length of a dropped body",
         head_answer,
         {},
         "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nvary: origin\r\ncontent-length: 16\r\n"
         "date: Tue, 15 Dec 2026 04:33:54 GMT\r\n\r\n"},
        {"204 has no length",
         no_content,
         {},
         "HTTP/1.1 204 No Content\r\naccess-control-allow-origin: *\r\n"
         "date: Tue, 15 Dec 2026 04:33:54 GMT\r\n\r\n"},
        {"close",
         not_found,
         {false, Framing::Connection::close},
         "HTTP/1.1 404 Not Found\r\nconnection: close\r\ncontent-length: 0\r\n"
         "date: Tue, 15 Dec 2026 04:33:54 GMT\r\n\r\n"},
        {"HTTP/1.0 keep-alive",
         not_found,
         {true, Framing::Connection::keep_alive},
         "HTTP/1.0 404 Not Found\r\nconnection: keep-alive\r\ncontent-length: 0\r\n"
         "date: Tue, 15 Dec 2026 04:33:54 GMT\r\n\r\n"},
        {"code without a reason",
         unknown,
         {},
         "HTTP/1.1 299 \r\ncontent-length: 0\r\ndate: Tue, 15 Dec 2026 04:33:54 GMT\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The text already in out checks that the head is appended after it, not written over it.
        std::string out = "leftover:";
        write_response_head(out, c.response, c.framing, date);
        EXPECT_EQ(out, "leftover:" + c.head);
    }
}

TEST(ResponseWriter, ReasonPhrasesOfTheCodesInUse) {
    const std::vector<std::pair<unsigned, std::string_view>> reasons = {
        {100, "Continue"},
        {200, "OK"},
        {201, "Created"},
        {204, "No Content"},
        {400, "Bad Request"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {422, "Unprocessable Entity"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
    };
    for (const auto& [code, reason] : reasons) {
        EXPECT_EQ(reason_phrase(code), reason) << code;
    }
    // 1xx, 204 and 304 carry no body, so their heads get no content-length.
    EXPECT_FALSE(status_has_body(100));
    EXPECT_FALSE(status_has_body(204));
    EXPECT_FALSE(status_has_body(304));
    EXPECT_TRUE(status_has_body(200));
    EXPECT_TRUE(status_has_body(404));
}

} // namespace
} // namespace quorix::http
