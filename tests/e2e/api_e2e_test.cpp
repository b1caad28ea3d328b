// The task API end to end against the real binary: exact bytes on the wire
// for a representative set of answers, the body size limit, the lifecycle of
// a task, and a connection that survives every kind of rejection.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "shared_server.hpp"

namespace quorix::e2e {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

const std::pair<std::string, std::string> allow_origin{"access-control-allow-origin", "*"};
const std::pair<std::string, std::string> vary{
    "vary", "origin, access-control-request-method, access-control-request-headers"};
const std::pair<std::string, std::string> expose{"access-control-expose-headers", "*"};
const std::pair<std::string, std::string> json_type{"content-type", "application/json"};
const std::pair<std::string, std::string> text_type{"content-type", "text/plain; charset=utf-8"};

std::pair<std::string, std::string> length(std::size_t n) {
    return {"content-length", std::to_string(n)};
}

// The fields of a regular answer as written: the application's, the
// cross-origin ones, then the length (absent for 204).
Fields regular(Fields own, std::optional<std::size_t> body_length) {
    own.push_back(allow_origin);
    own.push_back(vary);
    own.push_back(expose);
    if (body_length) {
        own.push_back(length(*body_length));
    }
    return own;
}

// Every field but date, which changes from second to second.
Fields without_date(const Answer& answer) {
    Fields out;
    for (const auto& field : answer.headers) {
        if (field.first != "date") {
            out.push_back(field);
        }
    }
    return out;
}

std::string request(std::string_view method, std::string_view target, std::string_view body = {},
                    std::optional<std::string_view> content_type = "application/json",
                    std::string_view extra_fields = {}) {
    std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nhost: x\r\n";
    if (content_type) {
        out += "content-type: " + std::string(*content_type) + "\r\n";
    }
    out += extra_fields;
    if (!body.empty() || method == "POST" || method == "PUT") {
        out += "content-length: " + std::to_string(body.size()) + "\r\n";
    }
    return out + "\r\n" + std::string(body);
}

const std::string abort_data = R"("data":"{\"AbortTask\":{\"key_to_abort\":\"x\"}}")";

std::string creation(const std::string& key, const std::string& extra = {}) {
    return R"({"name":"n","role":"root","key":")" + key + R"(","address":"0xa","hash":"0xh",)" + extra +
           abort_data + "}";
}

class ApiEndToEnd : public SharedServerTest {
protected:
    // Sends on `client` and reads the answer; a failed read fails the test.
    static Answer roundtrip(Client& client, const std::string& bytes, bool head = false) {
        EXPECT_TRUE(client.send(bytes));
        auto answer = client.read_answer(10s, head);
        EXPECT_TRUE(answer.has_value()) << bytes.substr(0, 200);
        return answer.value_or(Answer{});
    }
};

struct WireCase {
    std::string request;
    std::string status_line;
    Fields fields; // without date
    std::string body;
    bool head = false;
};

TEST_F(ApiEndToEnd, AnswersOnTheWire) {
    const std::string health = R"({"message":"OK"})";
    const std::string cannot = "Invalid URL: Cannot parse `abc` to a `i64`";
    const std::string bad_active =
        "Failed to deserialize query string: active: provided string was not `true` or `false`";
    const std::string unsupported = "Expected request with `Content-Type: application/json`";
    const std::string empty_body =
        "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0";
    const std::vector<WireCase> cases = {
        {get_request("/health"), "HTTP/1.1 200 OK", regular({json_type}, health.size()), health},
        {request("HEAD", "/health", {}, std::nullopt), "HTTP/1.1 200 OK", regular({json_type}, 16), "", true},
        {request("POST", "/health", {}, std::nullopt), "HTTP/1.1 405 Method Not Allowed",
         regular({{"allow", "GET,HEAD"}}, 0), ""},
        {request("DELETE", "/tasks", {}, std::nullopt), "HTTP/1.1 405 Method Not Allowed",
         regular({{"allow", "GET,HEAD,POST"}}, 0), ""},
        {request("OPTIONS", "/tasks/1", {}, std::nullopt,
                 "origin: https://example.org\r\naccess-control-request-method: PUT\r\n"),
         "HTTP/1.1 200 OK",
         {{"allow", "GET,HEAD,PUT,DELETE"},
          allow_origin,
          vary,
          {"access-control-allow-methods", "*"},
          {"access-control-allow-headers", "*"},
          length(0)},
         ""},
        {request("OPTIONS", "/nowhere", {}, std::nullopt),
         "HTTP/1.1 200 OK",
         {allow_origin,
          vary,
          {"access-control-allow-methods", "*"},
          {"access-control-allow-headers", "*"},
          length(0)},
         ""},
        {get_request("/nowhere"), "HTTP/1.1 404 Not Found", regular({}, 0), ""},
        {get_request("/tasks/"), "HTTP/1.1 404 Not Found", regular({}, 0), ""},
        {get_request("/tasks/abc"), "HTTP/1.1 400 Bad Request", regular({text_type}, cannot.size()), cannot},
        {get_request("/tasks/%FF"), "HTTP/1.1 400 Bad Request", regular({text_type}, 34),
         "Invalid URL: Invalid UTF-8 in `id`"},
        {get_request("/tasks?active=yes"), "HTTP/1.1 400 Bad Request",
         regular({text_type}, bad_active.size()), bad_active},
        {get_request("/tasks/role/ADMIN"), "HTTP/1.1 400 Bad Request", regular({}, 0), ""},
        {get_request("/tasks/424242"), "HTTP/1.1 404 Not Found", regular({}, 0), ""},
        {request("POST", "/tasks", creation("wire"), std::nullopt), "HTTP/1.1 415 Unsupported Media Type",
         regular({text_type}, unsupported.size()), unsupported},
        {request("POST", "/tasks", creation("wire"), "text/plain"), "HTTP/1.1 415 Unsupported Media Type",
         regular({text_type}, unsupported.size()), unsupported},
        {request("POST", "/tasks", ""), "HTTP/1.1 400 Bad Request", regular({text_type}, empty_body.size()),
         empty_body},
        // The path is decoded before anything about the body.
        {request("PUT", "/tasks/abc", "not json", std::nullopt), "HTTP/1.1 400 Bad Request",
         regular({text_type}, cannot.size()), cannot},
        {request("DELETE", "/tasks/424242"), "HTTP/1.1 404 Not Found", regular({}, 0), ""},
    };
    auto client = connect();
    for (const auto& c : cases) {
        const auto answer = roundtrip(client, c.request, c.head);
        const auto first_line = c.request.substr(0, c.request.find('\r'));
        EXPECT_EQ(answer.status_line, c.status_line) << first_line;
        EXPECT_EQ(without_date(answer), c.fields) << first_line << "\n" << answer.describe();
        EXPECT_EQ(answer.body, c.body) << first_line;
    }
}

TEST_F(ApiEndToEnd, BodyOfExactlyTheLimitIsParsedOneByteMoreIsRefused) {
    constexpr std::size_t limit = 2'097'152;
    struct Case {
        std::string body;
        int status;
    };
    // Padded with white space after the value, and with a long unknown member.
    auto spaced = creation("limit-spaces");
    spaced.resize(limit, ' ');
    const auto prefix = std::string(R"({"pad":")");
    const auto tail = std::string(R"(",)") + creation("limit-member").substr(1);
    const auto member = prefix + std::string(limit - prefix.size() - tail.size(), 'p') + tail;
    auto over = creation("limit-over");
    over.resize(limit + 1, ' ');
    const std::vector<Case> cases = {{spaced, 201}, {member, 201}, {over, 413}};
    for (const auto& c : cases) {
        auto client = connect();
        const auto bytes = request("POST", "/tasks", c.body);
        std::thread sender([&] { client.send(bytes); });
        const auto answer = client.read_answer(30s);
        sender.join();
        ASSERT_TRUE(answer.has_value()) << c.body.size();
        EXPECT_EQ(answer->status, c.status) << c.body.size() << "\n" << answer->body.substr(0, 300);
        if (c.status == 413) {
            EXPECT_EQ(answer->body, "Failed to buffer the request body: length limit exceeded");
            EXPECT_EQ(answer->header("content-type"), "text/plain; charset=utf-8");
        }
    }
    ASSERT_EQ(member.size(), limit);
    auto client = connect();
    EXPECT_EQ(roundtrip(client, get_request("/tasks/key/limit-spaces")).status, 200);
    EXPECT_EQ(roundtrip(client, get_request("/tasks/key/limit-member")).status, 200);
    EXPECT_EQ(roundtrip(client, get_request("/tasks/key/limit-over")).status, 404);
}

// Reads the "id" of a task's JSON.
std::string id_of(const std::string& json) {
    const auto start = json.find("\"id\":") + 5;
    return json.substr(start, json.find(',', start) - start);
}

TEST_F(ApiEndToEnd, Lifecycle) {
    auto client = connect();
    const auto created = roundtrip(client, request("POST", "/tasks", creation("life")));
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(created.header("content-type"), "application/json");
    const auto id = id_of(created.body);
    const auto path = "/tasks/" + id;

    const auto read = roundtrip(client, get_request(path));
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, created.body);

    const auto update = R"({"name":"renamed","role":"PAUSER_ROLE","key":"life","address":"0xa","hash":"0xh",)"
                        R"("active":true,"min_approvals":4,"data":"{\"FrozeToken\":{\"enable\":false}}"})";
    const auto updated = roundtrip(client, request("PUT", path, update));
    EXPECT_EQ(updated.status, 200) << updated.body;
    EXPECT_NE(updated.body.find(R"("name":"renamed","description":null,"role":"PAUSER_ROLE")"),
              std::string::npos)
        << updated.body;
    EXPECT_NE(updated.body.find(R"("min_approvals":4,"data":{"FrozeToken":{"enable":false}}})"),
              std::string::npos)
        << updated.body;

    const auto deactivated = roundtrip(client, request("PATCH", path + "/deactivate", {}, std::nullopt));
    EXPECT_EQ(deactivated.status, 200);
    EXPECT_NE(deactivated.body.find(R"("active":false)"), std::string::npos) << deactivated.body;

    const auto inactive = roundtrip(client, get_request("/tasks/role/pauser_role?active=false"));
    EXPECT_EQ(inactive.status, 200);
    EXPECT_EQ(inactive.body, "[" + deactivated.body + "]");

    const auto deleted = roundtrip(client, request("DELETE", path, {}, std::nullopt));
    EXPECT_EQ(deleted.status_line, "HTTP/1.1 204 No Content");
    EXPECT_EQ(without_date(deleted), regular({}, std::nullopt));
    EXPECT_EQ(deleted.body, "");

    EXPECT_EQ(roundtrip(client, get_request(path)).status, 404);
    EXPECT_EQ(roundtrip(client, request("DELETE", path, {}, std::nullopt)).status, 404);
}

// Every kind of rejection, many times over one connection, leaves the server
// answering.
TEST_F(ApiEndToEnd, RejectionsDoNotWearTheServerDown) {
    auto setup = connect();
    ASSERT_EQ(roundtrip(setup, request("POST", "/tasks", creation("taken"))).status, 201);
    const std::vector<std::pair<std::string, int>> cases = {
        {get_request("/tasks/abc"), 400},
        {get_request("/tasks/%FF"), 400},
        {get_request("/tasks/key/%C3%28"), 400},
        {get_request("/tasks/role/%FF"), 400},
        {get_request("/tasks?active=1"), 400},
        {get_request("/tasks?active=true&active=true"), 400},
        {get_request("/tasks/role/ADMIN"), 400},
        {request("POST", "/tasks", creation("x"), std::nullopt), 415},
        {request("POST", "/tasks", creation("x"), "text/json"), 415},
        {request("POST", "/tasks", "{\"name\":"), 400},
        {request("POST", "/tasks", std::string(200, '[')), 422},
        {request("POST", "/tasks", "{\"x\":" + std::string(200, '[')), 400},
        {request("POST", "/tasks", "{}"), 422},
        {request("POST", "/tasks", creation("x") + "{}"), 400},
        {request("POST", "/tasks", creation("x", R"("min_approvals":256,)")), 422},
        {request("POST", "/tasks",
                 R"({"name":"n","role":"root","key":"y","address":"a","hash":"h","data":"no"})"),
         400},
        {request("POST", "/tasks", creation("taken")), 500},
        {request("PUT", "/tasks/abc", "x", std::nullopt), 400},
        {request("PUT", "/tasks/1", creation("x")), 422},
        {request("PATCH", "/tasks/999999/deactivate", {}, std::nullopt), 404},
        {request("OPTIONS", "/tasks/1", "ignored", "text/plain"), 200},
        {request("TRACE", "/tasks", {}, std::nullopt), 405},
        {get_request("/nowhere"), 404},
    };
    auto client = connect();
    for (const auto& [bytes, status] : cases) {
        for (int i = 0; i < 100; ++i) {
            const auto answer = roundtrip(client, bytes);
            ASSERT_EQ(answer.status, status) << bytes.substr(0, 120) << " (round " << i << ")";
        }
    }
    // A body past the limit closes its connection; repeat it on new ones.
    for (int i = 0; i < 20; ++i) {
        auto once = connect();
        once.send("POST /tasks HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: "
                  "2097153\r\n\r\n");
        const auto answer = once.read_answer();
        ASSERT_TRUE(answer.has_value());
        ASSERT_EQ(answer->status, 413);
    }
    const auto health = roundtrip(client, get_request("/health"));
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"message":"OK"})");
    auto fresh = connect();
    EXPECT_EQ(roundtrip(fresh, get_request("/health")).status, 200);
    EXPECT_EQ(roundtrip(fresh, get_request("/tasks/key/x")).status, 404);
}

} // namespace
} // namespace quorix::e2e
