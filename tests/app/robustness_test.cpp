// Arbitrary input never breaks the application: random methods, targets,
// content types and bodies (built from fragments that reach every decoder)
// each get one of the answers the API can give.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "app_fixture.hpp"

namespace quorix {
namespace {

using testing::AppTest;

// The stored task with role root gives random targets such as /tasks/1 or /tasks/role/root a row
// to find, so success paths are exercised and not just 404s.
TEST_F(AppTest, RandomRequestsGetWellFormedAnswers) {
    ASSERT_EQ(send("POST", "/tasks",
                   R"({"name":"n","role":"root","key":"k","address":"a","hash":"h",)"
                   R"("data":"{\"AbortTask\":{\"key_to_abort\":\"x\"}}"})")
                  .status,
              201u);
    const std::vector<std::string> methods = {"GET",   "HEAD",    "POST", "PUT", "DELETE",
                                              "PATCH", "OPTIONS", "get",  ""};
    const std::vector<std::string> pieces = {"/",       "tasks",
                                             "health",  "role",
                                             "key",     "deactivate",
                                             "1",       "-",
                                             "+",       "%",
                                             "%FF",     "%C3",
                                             "%28",     "%2F",
                                             "?",       "&",
                                             "=",       "active",
                                             "true",    "false",
                                             "#",       "9223372036854775808",
                                             "ROOT",    "root",
                                             "\xff",    " ",
                                             "%00",     "",
                                             "*",       "//",
                                             "http://h"};
    const std::vector<std::string> content_types = {
        "application/json", "application/x+json; a=\"b", "text/plain", "application/json;;", "\t", ""};
    const std::vector<std::string> body_pieces = {
        "{",        "}",        "[",        "]",        "\"",   "\\", ":",     ",",
        "\"name\"", "\"role\"", "\"data\"", "\"root\"", "1",    "-",  "1e999", "null",
        "true",     "tru",      "\"\\u",    "D800",     "\xff", " ",  "\n",    "\"{\\\"AbortTask\\\":{}}\""};
    // Any status outside this set fails the run, together with the request that produced it.
    const std::set<unsigned> statuses = {200, 201, 204, 400, 404, 405, 413, 415, 422, 500};

    // The fixed seed makes every run send the same 20000 requests, so a failure reproduces with
    // the same method, target and body.
    std::mt19937 random(20240601);
    const auto pick = [&random](const std::vector<std::string>& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    for (int i = 0; i < 20000; ++i) {
        const auto method = pick(methods);
        std::string target;
        std::string body;
        // Target and body grow together, zero to eight fragments each. A draw of 0 sends an empty
        // target with an empty body.
        for (int n = std::uniform_int_distribution<int>(0, 8)(random); n > 0; --n) {
            target += pick(pieces);
            body += pick(body_pieces);
        }
        const auto content_type = pick(content_types);
        // Every 97th request, starting with the first (i = 0), is flagged as too large.
        const bool too_large = i % 97 == 0;
        const auto answer = app_(
            http::Request{method, target,
                          content_type.empty() ? std::nullopt : std::optional(std::string_view(content_type)),
                          body, too_large});
        ASSERT_TRUE(statuses.count(answer.status)) << method << " " << target << " " << body;
        ASSERT_EQ(answer.headers.get("access-control-allow-origin"), "*") << method << " " << target;
        // A HEAD answer must have an empty body whatever route or error produced it.
        if (method == "HEAD") {
            ASSERT_TRUE(answer.body.empty());
        }
    }
}

} // namespace
} // namespace quorix
