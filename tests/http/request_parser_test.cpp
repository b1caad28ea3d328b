// The head limit as the parser applies it, the fault a head is refused for
// however it arrives, and request targets as they reach the application.

#include "http/request_parser.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

namespace quorix::http {
namespace {

TEST(RequestParser, ReducesAbsoluteFormTargets) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"/tasks?role=ROOT", "/tasks?role=ROOT"},
        {"http://example.com/tasks/1", "/tasks/1"},
        {"http://example.com:3030/tasks?x=1", "/tasks?x=1"},
        {"HTTPS://h/", "/"},
        {"http://example.com", "/"},
        {"http://example.com?q=1", "/?q=1"},
        {"*", "*"},
        {"tasks", "tasks"},
        {"1http://h/x", "1http://h/x"},
    };
    std::string out = "stale";
    for (const auto& [target, expected] : cases) {
        assign_origin_form(out, target);
        EXPECT_EQ(out, expected) << target;
    }
}

TEST(RequestParser, ChecksTargetBytesAndDropsFragments) {
    struct Case {
        std::string target;
        bool valid;
        std::string cleaned;
    };
    const std::vector<Case> cases = {
        {"/tasks/key/a-b_c.d~e", true, "/tasks/key/a-b_c.d~e"},
        {"/tasks?role=ROOT&x=%20", true, "/tasks?role=ROOT&x=%20"},
        {"/json/{\"a\":1}", true, "/json/{\"a\":1}"},
        {"/q?a=`^{|}~/?", true, "/q?a=`^{|}~/?"},
        {"/health#top", true, "/health"},
        {"/health?x=1#frag<", true, "/health?x=1"},
        {"*", true, "*"},
        {"/a<b", false, ""},
        {"/a`b", false, ""},
        {"/caf\xc3\xa9", false, ""},
        {"/q?a=\"b\"", false, ""},
        {"/q?a=<b>", false, ""},
    };
    for (const auto& c : cases) {
        std::string target = c.target;
        EXPECT_EQ(clean_target(target), c.valid) << c.target;
        if (c.valid) {
            EXPECT_EQ(target, c.cleaned);
        }
    }
}

// Hands `bytes` to the parser `piece` bytes at a time (all at once when 0),
// each time with what it left of the bytes before, until the head is done or
// the parser fails: its last error.
boost::beast::error_code feed_in_pieces(RequestParser& parser, std::string_view bytes, std::size_t piece) {
    std::string buffer;
    boost::beast::error_code ec;
    for (std::size_t sent = 0; sent < bytes.size() && !parser.is_header_done();) {
        const std::size_t n = piece == 0 ? bytes.size() : std::min(piece, bytes.size() - sent);
        buffer += bytes.substr(sent, n);
        sent += n;
        ec = {};
        buffer.erase(0, parser.feed(boost::asio::const_buffer(buffer.data(), buffer.size()), ec));
        if (ec && ec != boost::beast::http::error::need_more) {
            break;
        }
    }
    return ec;
}

TEST(RequestParser, HeadLimitBoundsTheRequestLineAndFieldsTogether) {
    ServerSettings settings;
    settings.head_limit = 64;
    const std::string line = "GET /abc HTTP/1.1\r\n";
    // Heads of 64 and 65 bytes: the request line, two fields, the empty line.
    const auto head = [&](std::size_t size) {
        const std::string first = "a: 1\r\n";
        return line + first + "b: " + std::string(size - line.size() - first.size() - 7, 'x') + "\r\n\r\n";
    };
    // Whole, in pieces that end inside the request line or a field, and byte
    // by byte: the parser takes complete lines as they come.
    for (const std::size_t piece : {std::size_t{0}, std::size_t{5}, std::size_t{23}, std::size_t{1}}) {
        for (const std::size_t size : {std::size_t{64}, std::size_t{65}}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece) + ", head of " + std::to_string(size));
            const std::string bytes = head(size);
            ASSERT_EQ(bytes.size(), size);
            RequestStorage storage;
            RequestParser parser(storage, settings);
            const auto ec = feed_in_pieces(parser, bytes, piece);
            if (size == 64) {
                EXPECT_TRUE(parser.is_header_done()) << ec.message();
                EXPECT_EQ(storage.target, "/abc");
            } else {
                EXPECT_EQ(ec, boost::beast::http::error::header_limit);
            }
        }
    }
}

// The verdict on `bytes`, handed over `piece` bytes at a time (all at once
// when 0): the error and the stop reason, or "complete".
std::string verdict(std::string_view bytes, std::size_t piece, const ServerSettings& settings) {
    RequestStorage storage;
    RequestParser parser(storage, settings);
    const auto ec = feed_in_pieces(parser, bytes, piece);
    if (ec && ec != boost::beast::http::error::need_more) {
        return ec.message() + ", stop " + std::to_string(static_cast<int>(parser.stop_reason()));
    }
    return parser.is_header_done() ? "complete" : "incomplete";
}

// Beast stops parsing inside an incomplete line until the head's end is
// there; a head that passes the limit first is still refused for the first
// fault in its first bytes, as when it arrives whole.
TEST(RequestParser, HeadIsRefusedForItsFirstFaultHoweverItArrives) {
    ServerSettings settings;
    settings.head_limit = 256;
    settings.max_header_fields = 4;
    settings.max_target_length = 32;
    std::string fields;
    for (int i = 0; i < 5; ++i) {
        fields += "x-f" + std::to_string(i) + ": v\r\n";
    }
    const std::string long_field = "x-long: " + std::string(400, 'a');
    struct Case {
        const char* name;
        std::string bytes;
        std::string verdict;
    };
    const std::vector<Case> cases = {
        {"malformed field", "GET / HTTP/1.1\r\nbad field\r\n" + long_field, "bad field, stop 0"},
        {"too many fields", "GET / HTTP/1.1\r\n" + fields + long_field, "bad value, stop 2"},
        {"target too long", "GET /" + std::string(40, 't') + " HTTP/1.1\r\n" + long_field,
         "bad value, stop 1"},
        {"too large", "GET / HTTP/1.1\r\n" + long_field + "\r\n\r\n", "header limit exceeded, stop 0"},
        {"malformed field, complete", "GET / HTTP/1.1\r\nbad field\r\n\r\n", "bad field, stop 0"},
        {"within the limits", "GET / HTTP/1.1\r\nhost: x\r\n\r\n", "complete"},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{64}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(verdict(c.bytes, piece, settings), c.verdict);
        }
    }
}

} // namespace
} // namespace quorix::http
