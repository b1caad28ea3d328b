// Absolute-form request targets reach the application in origin form.

#include "http/request_parser.hpp"

#include <optional>
#include <vector>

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

TEST(RequestParser, FindsTheEndOfTheHead) {
    struct Case {
        std::string_view unparsed;
        std::size_t consumed; // bytes of the head the parser has taken (whole lines)
        std::size_t from;
        std::optional<std::size_t> end;
    };
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\r\n\r\nrest", 0, 0, 18},
        {"GET / HTTP/1.1\r\nhost: x\r\n", 0, 0, std::nullopt},
        {"host: x\r\n\r\n", 16, 0, 11},
        {"host: x\r\n\r\n", 16, 5, 11},
        // The lines before the empty one were taken already.
        {"\r\n", 16, 0, 2},
        {"\r\nGET / HTTP/1.1\r\n\r\n", 16, 0, 2},
        {"\r", 16, 0, std::nullopt},
        // Before any line was taken, a leading CRLF does not end a head.
        {"\r\nGET", 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(head_end(c.unparsed, c.consumed, c.from), c.end) << c.unparsed;
    }
}

} // namespace
} // namespace quorix::http
