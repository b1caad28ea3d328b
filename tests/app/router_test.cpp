// The router on its own, with handlers that report which route ran and what
// they were given.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/router.hpp"
#include "observed.hpp"

namespace quorix::http {
namespace {

using testing::observe;
using testing::Observed;

struct SplitCase {
    std::string_view target;
    std::string_view path;
    std::string_view query;
};

// The target is cut at the first '?' and anything from '#' on is dropped. An absolute http target
// keeps only its path, or "/" when it has none. "*" and the empty target pass through, and escapes
// stay undecoded, so "%3F" remains in the path.
TEST(SplitTarget, PathAndQuery) {
    const std::vector<SplitCase> cases = {
        {"/tasks", "/tasks", ""},
        {"/tasks?", "/tasks", ""},
        {"/tasks?active=true", "/tasks", "active=true"},
        {"/tasks?a=1?b=2", "/tasks", "a=1?b=2"},
        {"/tasks/a%3Fb?x", "/tasks/a%3Fb", "x"},
        {"/tasks#frag", "/tasks", ""},
        {"/tasks?x=1#frag", "/tasks", "x=1"},
        {"http://localhost:3030/health?x", "/health", "x"},
        {"http://localhost:3030", "/", ""},
        {"http://localhost:3030?q", "/", "q"},
        {"*", "*", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const auto target = split_target(c.target);
        EXPECT_EQ(target.path, c.path) << c.target;
        EXPECT_EQ(target.query, c.query) << c.target;
    }
}

// Handlers answer "<route>|<param>|<query>" so a case shows which ran.
class RouterTest : public ::testing::Test {
protected:
    // /put-first is registered PUT, GET, then PUT again, so the Allow test can show each method
    // listed once in the order it was first registered.
    RouterTest() {
        for (const auto& [pattern, method] : std::vector<std::pair<std::string, std::string>>{
                 {"/health", "GET"},
                 {"/tasks", "GET"},
                 {"/tasks", "POST"},
                 {"/tasks/role/{role}", "GET"},
                 {"/tasks/key/{key}", "GET"},
                 {"/tasks/{id}", "GET"},
                 {"/tasks/{id}", "PUT"},
                 {"/tasks/{id}", "DELETE"},
                 {"/tasks/{id}/deactivate", "PATCH"},
                 {"/put-first", "PUT"},
                 {"/put-first", "GET"},
                 {"/put-first", "PUT"},
             }) {
            router.add(pattern, method,
                       [this, name = method + " " + pattern](const Request&, const RouteParams& p) {
                           ++calls;
                           Response response;
                           response.body = name + "|" + std::string(p.param) + "|" + std::string(p.query);
                           return response;
                       });
        }
    }

    // Requests carry no content type and an empty body; the router alone decides the answer.
    Response send(std::string_view method, std::string_view target) const {
        return router.handle(Request{method, target, std::nullopt, {}, false});
    }

    Router router;
    mutable int calls = 0;
};

// Paths match segment by segment, with a literal segment preferred over a parameter; "/tasks/role"
// alone still fits {id}. Parameters arrive undecoded. Empty segments, trailing or doubled slashes
// and a different case all fail. Once a route owns the path, a method it lacks is 405, with no
// fallback to another pattern.
TEST_F(RouterTest, LiteralSegmentsBeatParameters) {
    struct Case {
        std::string_view method;
        std::string_view target;
        std::string_view body; // empty: no handler ran
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"GET", "/health", "GET /health||", 200},
        {"GET", "/tasks", "GET /tasks||", 200},
        {"POST", "/tasks?x=1", "POST /tasks||x=1", 200},
        {"GET", "/tasks/role/x", "GET /tasks/role/{role}|x|", 200},
        {"GET", "/tasks/key/x?active=1", "GET /tasks/key/{key}|x|active=1", 200},
        {"GET", "/tasks/role", "GET /tasks/{id}|role|", 200},
        {"GET", "/tasks/key", "GET /tasks/{id}|key|", 200},
        {"GET", "/tasks/42", "GET /tasks/{id}|42|", 200},
        {"GET", "/tasks/a%2Fb", "GET /tasks/{id}|a%2Fb|", 200},
        {"PUT", "/tasks/7", "PUT /tasks/{id}|7|", 200},
        {"DELETE", "/tasks/7", "DELETE /tasks/{id}|7|", 200},
        {"PATCH", "/tasks/7/deactivate", "PATCH /tasks/{id}/deactivate|7|", 200},
        {"PATCH", "/tasks/health/deactivate", "PATCH /tasks/{id}/deactivate|health|", 200},
        // The role route wins the path, so PATCH is a method it lacks.
        {"GET", "/tasks/role/deactivate", "GET /tasks/role/{role}|deactivate|", 200},
        {"PATCH", "/tasks/role/deactivate", "", 405},
        {"GET", "/tasks/key/deactivate", "GET /tasks/key/{key}|deactivate|", 200},
        // Nothing matches.
        {"GET", "/tasks/", "", 404},
        {"GET", "/tasks/key/", "", 404},
        {"GET", "/tasks/role/", "", 404},
        {"GET", "/tasks//deactivate", "", 404},
        {"GET", "/tasks/1/deactivate/", "", 404},
        {"GET", "/tasks/1/2", "", 404},
        {"GET", "/tasks/role/a/b", "", 404},
        {"GET", "/Tasks", "", 404},
        {"GET", "/health/", "", 404},
        {"GET", "//health", "", 404},
        {"GET", "/", "", 404},
        {"GET", "", "", 404},
        {"GET", "*", "", 404},
        {"GET", "health", "", 404},
    };
    for (const auto& c : cases) {
        // Resetting the counter per case lets calls == 1 prove that exactly one handler ran.
        calls = 0;
        const auto response = send(c.method, c.target);
        EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(response.body.text(), c.body) << c.method << " " << c.target;
        EXPECT_EQ(calls, c.body.empty() ? 0 : 1) << c.method << " " << c.target;
    }
}

// Every answer names the pattern of the route that matched its path, whatever
// came of it (the handler's answer, 405, a preflight), and none without one.
TEST_F(RouterTest, AnswersNameTheRouteThatMatched) {
    struct Case {
        std::string_view method;
        std::string_view target;
        std::string_view route;
    };
    // The 101-character path fits no route, so its answer must carry an empty route name.
    const std::string long_path = "/" + std::string(100, 'x');
    const std::vector<Case> cases = {
        {"GET", "/tasks/42?x=1", "/tasks/{id}"},
        {"HEAD", "/tasks/key/k", "/tasks/key/{key}"},
        {"PATCH", "/tasks/role/deactivate", "/tasks/role/{role}"},
        {"BREW", "/health", "/health"},
        {"OPTIONS", "/tasks/1/deactivate", "/tasks/{id}/deactivate"},
        {"GET", "/tasks/1/2", ""},
        {"OPTIONS", "*", ""},
        {"GET", long_path, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(send(c.method, c.target).route, c.route) << c.method << " " << c.target;
    }
}

// TRACE is registered nowhere, so every path gives 405 with its Allow list. HEAD appears right
// after GET wherever GET is registered, OPTIONS is never listed, and the repeated PUT on
// /put-first is listed once.
TEST_F(RouterTest, AllowListsEachMethodOnceInRegistrationOrder) {
    struct Case {
        std::string_view target;
        std::string_view allow;
    };
    const std::vector<Case> cases = {
        {"/health", "GET,HEAD"},        {"/tasks", "GET,HEAD,POST"},         {"/tasks/role/r", "GET,HEAD"},
        {"/tasks/key/k", "GET,HEAD"},   {"/tasks/1", "GET,HEAD,PUT,DELETE"}, {"/tasks/1/deactivate", "PATCH"},
        {"/put-first", "PUT,GET,HEAD"},
    };
    for (const auto& c : cases) {
        const auto response = send("TRACE", c.target);
        EXPECT_EQ(response.status, 405u) << c.target;
        EXPECT_EQ(response.headers.get("allow"), c.allow) << c.target;
    }
}

// Methods are not normalized: case, padding and a HEAD prefix all miss. POST is a real method that
// /health simply lacks, and no handler runs for any of them.
TEST_F(RouterTest, MethodsAreMatchedExactly) {
    for (const auto method : {"get", "Get", "GET ", "", "HEADX", "POST"}) {
        calls = 0;
        const auto response = send(method, "/health");
        EXPECT_EQ(response.status, 405u) << method;
        EXPECT_EQ(calls, 0) << method;
    }
}

// HEAD runs the GET handler, which makes calls 2, then empties the body and records its length in
// content_length. GET leaves content_length unset, and both answers carry identical headers.
TEST_F(RouterTest, HeadRunsTheGetHandlerAndKeepsOnlyTheLength) {
    const auto get = send("GET", "/tasks/key/abc");
    const auto head = send("HEAD", "/tasks/key/abc");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body.text(), "");
    EXPECT_EQ(head.content_length, get.body.size());
    EXPECT_EQ(get.content_length, std::nullopt);
    EXPECT_EQ(observe(head).headers, observe(get).headers);
}

// The router answers OPTIONS itself with 200 and an empty body for every target, unknown paths and
// "*" included.
TEST_F(RouterTest, OptionsNeverReachesAHandler) {
    for (const auto target : {"/health", "/tasks", "/tasks/1", "/tasks/1/deactivate", "/nowhere", "*"}) {
        const auto response = send("OPTIONS", target);
        EXPECT_EQ(response.status, 200u) << target;
        EXPECT_EQ(response.body.text(), "") << target;
    }
    EXPECT_EQ(calls, 0);
}

// Handler headers named like the router's cross-origin ones are dropped, both expose copies
// included, and the router's own follow the rest. vary is the exception: the handler's value is
// kept, and the router's vary is appended after it.
TEST(RouterCors, HandlerHeadersOfTheSameNameAreReplacedAndVaryAppended) {
    Router router;
    router.add("/x", "GET", [](const Request&, const RouteParams&) {
        Response response;
        response.headers.add("access-control-allow-origin", "https://example.org");
        response.headers.add("vary", "accept-encoding");
        response.headers.add("access-control-expose-headers", "x-one");
        response.headers.add("access-control-expose-headers", "x-two");
        return response;
    });
    const auto response = router.handle(Request{"GET", "/x", std::nullopt, {}, false});
    const testing::HeaderList expected = {
        {"vary", "accept-encoding"},
        testing::allow_origin,
        testing::vary,
        testing::expose,
    };
    EXPECT_EQ(observe(response).headers, expected);
}

} // namespace
} // namespace quorix::http
