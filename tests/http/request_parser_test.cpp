// Absolute-form request targets reach the application in origin form.

#include "http/request_parser.hpp"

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

} // namespace
} // namespace quorix::http
