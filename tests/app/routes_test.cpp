// The application's route table, health check, 404/405, preflight and HEAD,
// driven through create_app exactly as the HTTP layer calls it.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "handlers/app.hpp"
#include "observed.hpp"

namespace quorix {
namespace {

using namespace quorix::testing;

struct Case {
    std::string method;
    std::string target;
    Observed expected;
};

// GoogleTest finds this overload through the Case's namespace and prints a failing parameter as
// "METHOD target" instead of raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.method << " " << c.target;
}

// Parameterized fixture with no state of its own; each INSTANTIATE_TEST_SUITE_P below adds one
// named group of Cases to it.
class Routes : public ::testing::TestWithParam<Case> {};

// GoogleTest names may hold only letters, digits and underscores, so every other byte becomes '_'.
// For "GET" and "/health?verbose=1" at index 1, "GET_/health?verbose=1_1" becomes
// "GET__health_verbose_1_1". The index keeps names unique when two targets collapse to the same
// text.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string name = info.param.method + "_" + info.param.target + "_" + std::to_string(info.index);
    for (auto& ch : name) {
        // The cast keeps std::isalnum defined for bytes above 127, which a plain char could pass
        // in as negative.
        if (!std::isalnum(static_cast<unsigned char>(ch))) {
            ch = '_';
        }
    }
    return name;
}

TEST_P(Routes, AnswerExactly) {
    // These routes never touch the store, so no connection is needed.
    const auto app = create_app(nullptr);
    const auto& c = GetParam();
    // observe reduces the response to what the cases compare: status, headers, body and, for HEAD,
    // the length reported.
    EXPECT_EQ(observe(app(http::Request{c.method, c.target, std::nullopt, {}, false})), c.expected);
}

// 16 characters long, which is why the HEAD case expects length 16 with an empty body.
const std::string health_body = R"({"message":"OK"})";

// A query string and an absolute-form target reach the same route as the bare path. HEAD keeps the
// GET headers and length but sends no body.
INSTANTIATE_TEST_SUITE_P(
    Health, Routes,
    ::testing::Values(
        Case{"GET", "/health", {200, regular({json_type}), health_body, {}}},
        Case{"GET", "/health?verbose=1", {200, regular({json_type}), health_body, {}}},
        Case{"GET", "http://localhost:3030/health", {200, regular({json_type}), health_body, {}}},
        Case{"HEAD", "/health", {200, regular({json_type}), "", 16}}),
    case_name);

// Method names are matched case-sensitively, so "get" is refused. The allow list has HEAD wherever
// GET appears. "/tasks/role/deactivate" matches the role route, not the deactivate route.
INSTANTIATE_TEST_SUITE_P(
    MethodNotAllowed, Routes,
    ::testing::Values(
        Case{"POST", "/health", {405, regular({{"allow", "GET,HEAD"}}), "", {}}},
        Case{"get", "/health", {405, regular({{"allow", "GET,HEAD"}}), "", {}}},
        Case{"DELETE", "/tasks", {405, regular({{"allow", "GET,HEAD,POST"}}), "", {}}},
        Case{"PUT", "/tasks?active=true", {405, regular({{"allow", "GET,HEAD,POST"}}), "", {}}},
        Case{"POST", "/tasks/role/ROOT", {405, regular({{"allow", "GET,HEAD"}}), "", {}}},
        Case{"DELETE", "/tasks/key/k", {405, regular({{"allow", "GET,HEAD"}}), "", {}}},
        Case{"POST", "/tasks/1", {405, regular({{"allow", "GET,HEAD,PUT,DELETE"}}), "", {}}},
        Case{"PATCH", "/tasks/1", {405, regular({{"allow", "GET,HEAD,PUT,DELETE"}}), "", {}}},
        Case{"GET", "/tasks/1/deactivate", {405, regular({{"allow", "PATCH"}}), "", {}}},
        Case{"HEAD", "/tasks/1/deactivate", {405, regular({{"allow", "PATCH"}}), "", 0}},
        Case{"PATCH", "/tasks/role/deactivate", {405, regular({{"allow", "GET,HEAD"}}), "", {}}}),
    case_name);

// Paths match exactly. There is no case folding and no trailing-slash stripping, and an empty last
// segment finds no route. A HEAD 404 reports length 0.
INSTANTIATE_TEST_SUITE_P(NotFound, Routes,
                         ::testing::Values(Case{"GET", "/nowhere", {404, regular(), "", {}}},
                                           Case{"POST", "/nowhere", {404, regular(), "", {}}},
                                           Case{"HEAD", "/nowhere", {404, regular(), "", 0}},
                                           Case{"GET", "/tasks/", {404, regular(), "", {}}},
                                           Case{"GET", "/tasks/key/", {404, regular(), "", {}}},
                                           Case{"GET", "/tasks/role/", {404, regular(), "", {}}},
                                           Case{"GET", "/Tasks", {404, regular(), "", {}}},
                                           Case{"GET", "/HEALTH", {404, regular(), "", {}}},
                                           Case{"GET", "/health/", {404, regular(), "", {}}},
                                           Case{"GET", "/tasks/1/deactivate/", {404, regular(), "", {}}},
                                           Case{"GET", "/", {404, regular(), "", {}}},
                                           Case{"GET", "*", {404, regular(), "", {}}}),
                         case_name);

// OPTIONS answers 200 from the path's shape alone. A bad query, unknown role, invalid UTF-8 or
// non-numeric id does not change the allow list. Targets with no route get the preflight without
// one.
INSTANTIATE_TEST_SUITE_P(
    Preflight, Routes,
    ::testing::Values(Case{"OPTIONS", "/health", {200, preflight("GET,HEAD"), "", {}}},
                      Case{"OPTIONS", "/tasks", {200, preflight("GET,HEAD,POST"), "", {}}},
                      Case{"OPTIONS", "/tasks?active=bogus", {200, preflight("GET,HEAD,POST"), "", {}}},
                      Case{"OPTIONS", "/tasks/role/nobody", {200, preflight("GET,HEAD"), "", {}}},
                      Case{"OPTIONS", "/tasks/key/%FF", {200, preflight("GET,HEAD"), "", {}}},
                      Case{"OPTIONS", "/tasks/1", {200, preflight("GET,HEAD,PUT,DELETE"), "", {}}},
                      Case{"OPTIONS", "/tasks/abc", {200, preflight("GET,HEAD,PUT,DELETE"), "", {}}},
                      Case{"OPTIONS", "/tasks/1/deactivate", {200, preflight("PATCH"), "", {}}},
                      Case{"OPTIONS", "/nowhere", {200, preflight(std::nullopt), "", {}}},
                      Case{"OPTIONS", "*", {200, preflight(std::nullopt), "", {}}}),
    case_name);

// A text/plain body, flagged as too large, still gets the plain preflight: OPTIONS neither checks
// the content type nor reads the body.
TEST(Preflight, IgnoresTheBodyAndItsContentType) {
    const auto app = create_app(nullptr);
    const auto response = app(http::Request{"OPTIONS", "/tasks", "text/plain", "not json", true});
    EXPECT_EQ(observe(response), (Observed{200, preflight("GET,HEAD,POST"), "", {}}));
}

} // namespace
} // namespace quorix
