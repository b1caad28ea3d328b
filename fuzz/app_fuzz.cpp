// The application's request handling on an in-memory store: any method,
// target, content type and body, and the too-large flag, get a well-formed
// answer, and only successful writes change the table. What the head alone
// decides (before a client waiting for `100 Continue` is asked for its body)
// is the answer the whole request gets, and deciding it changes nothing.
//
// Input: one flags byte (bit 0: a content type is sent; bit 1: the body was
// too large to read), then method, target and content type, each ended by a
// line feed, then the body.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <cli_common/models/task.hpp>

#include "check.hpp"
#include "db/init_db.hpp"
#include "db/sqlite_store.hpp"
#include "handlers/app.hpp"
#include "text.hpp"

namespace {

using quorix::http::Request;
using quorix::http::Response;

constexpr std::string_view json_type = "application/json";
constexpr std::string_view text_type = "text/plain; charset=utf-8";
constexpr std::string_view vary = "origin, access-control-request-method, access-control-request-headers";

struct Input {
    Request request;
    bool ok = false;
};

// Cuts `rest` at its first line feed; false when there is none.
bool cut_line(std::string_view& rest, std::string_view& line) {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) {
        return false;
    }
    line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return true;
}

Input split(std::string_view bytes) {
    Input input;
    if (bytes.empty()) {
        return input;
    }
    const auto flags = static_cast<unsigned char>(bytes.front());
    bytes.remove_prefix(1);
    std::string_view content_type;
    if (!cut_line(bytes, input.request.method) || !cut_line(bytes, input.request.target) ||
        !cut_line(bytes, content_type)) {
        return input;
    }
    if ((flags & 1u) != 0) {
        input.request.content_type = content_type;
    }
    input.request.body_too_large = (flags & 2u) != 0;
    input.request.body = input.request.body_too_large ? std::string_view() : bytes;
    input.ok = true;
    return input;
}

// A task in JSON reads back as a task and is written back byte for byte.
void check_task(std::string_view json) {
    const auto task = cli_common::models::Task::from_json(json);
    FUZZ_CHECK(task.has_value());
    FUZZ_CHECK(cli_common::models::to_json(*task) == json);
}

void check_json_body(std::string_view body) {
    FUZZ_CHECK(!body.empty());
    if (body == R"({"message":"OK"})") {
        return; // the health check's answer
    }
    if (body.front() == '{') {
        check_task(body);
        return;
    }
    FUZZ_CHECK(body.front() == '[');
    const auto tasks = cli_common::models::tasks_from_json(body);
    FUZZ_CHECK(tasks.has_value());
    std::string written;
    cli_common::models::write_json(written, *tasks);
    FUZZ_CHECK(written == body);
}

void check_answer(const Request& request, const Response& response) {
    static const std::set<unsigned> statuses = {200, 201, 204, 400, 404, 405, 413, 415, 422, 500};
    FUZZ_CHECK(statuses.count(response.status) == 1);
    const auto& headers = response.headers;
    FUZZ_CHECK(headers.size() < quorix::http::Headers::capacity); // nothing was dropped
    FUZZ_CHECK(headers.count("access-control-allow-origin") == 1);
    FUZZ_CHECK(headers.get("access-control-allow-origin") == "*");
    FUZZ_CHECK(headers.count("vary") == 1 && headers.get("vary") == vary);
    FUZZ_CHECK(headers.count("content-type") <= 1);
    FUZZ_CHECK(headers.count("allow") <= 1);

    const bool head = request.method == "HEAD";
    const std::size_t length = response.content_length.value_or(response.body.size());
    if (head) {
        FUZZ_CHECK(response.body.empty() && response.content_length.has_value());
    } else {
        FUZZ_CHECK(!response.content_length || *response.content_length == response.body.size());
    }

    if (request.method == "OPTIONS") {
        FUZZ_CHECK(response.status == 200 && length == 0 && !headers.get("content-type"));
        FUZZ_CHECK(headers.get("access-control-allow-methods") == "*");
        FUZZ_CHECK(headers.get("access-control-allow-headers") == "*");
        FUZZ_CHECK(!headers.get("access-control-expose-headers"));
        return;
    }
    FUZZ_CHECK(headers.get("access-control-expose-headers") == "*");
    FUZZ_CHECK(!headers.get("access-control-allow-methods"));
    FUZZ_CHECK(headers.get("allow").has_value() == (response.status == 405));

    const auto type = headers.get("content-type");
    if (!type) {
        // Bare status codes decided by the router or a handler.
        FUZZ_CHECK(length == 0);
        FUZZ_CHECK(response.status != 200 && response.status != 201 && response.status != 413 &&
                   response.status != 415 && response.status != 422);
    } else if (*type == json_type) {
        FUZZ_CHECK(response.status == 200 || response.status == 201);
        FUZZ_CHECK(length > 0);
        if (!head) {
            check_json_body(response.body.text());
        }
    } else {
        // Rejections of undecodable inputs: plain UTF-8 text.
        FUZZ_CHECK(*type == text_type);
        FUZZ_CHECK(response.status == 400 || response.status == 413 || response.status == 415 ||
                   response.status == 422);
        FUZZ_CHECK(length > 0);
        FUZZ_CHECK(fuzz::valid_utf8(response.body.text()));
    }
    if (response.status == 201) {
        FUZZ_CHECK(request.method == "POST");
    }
    if (response.status == 204) {
        FUZZ_CHECK(request.method == "DELETE" && length == 0);
    }
}

bool same_answer(const Response& a, const Response& b) {
    if (a.status != b.status || a.body.text() != b.body.text() || a.content_length != b.content_length ||
        a.headers.size() != b.headers.size() || a.route != b.route) {
        return false;
    }
    for (std::size_t i = 0; i < a.headers.size(); ++i) {
        const auto& x = *(a.headers.begin() + i);
        const auto& y = *(b.headers.begin() + i);
        if (x.name != y.name || x.value != y.value) {
            return false;
        }
    }
    return true;
}

Response send(const quorix::http::Application& app, std::string_view method, std::string_view target,
              std::string_view body = {}) {
    return app(Request{method, target, json_type, body, false});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = split(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!input.ok) {
        return 0;
    }
    // A fresh store per input keeps every run reproducible from its input.
    auto connection = quorix::db::init_test_db();
    FUZZ_CHECK(connection.has_value());
    const auto app = quorix::create_app(quorix::db::sqlite_store(*connection));
    FUZZ_CHECK(send(app, "POST", "/tasks",
                    R"({"name":"one","role":"ROOT","key":"k1","address":"0x1","hash":"h",)"
                    R"("data":"{\"AbortTask\":{\"key_to_abort\":\"x\"}}"})")
                   .status == 201);
    FUZZ_CHECK(send(app, "POST", "/tasks",
                    R"({"name":"two","description":"d","role":"mint_admin_role","key":"k2","address":"a",)"
                    R"("hash":"h","active":false,"min_approvals":3,)"
                    R"("data":"{\"SetFeeRate\":{\"rate\":1,\"vip_rate\":2}}"})")
                   .status == 201);
    const auto before = send(app, "GET", "/tasks").body.text();

    const auto& request = input.request;
    Request head = request;
    head.body = {};
    head.body_too_large = false;
    const auto admission = app.admit(head);
    FUZZ_CHECK(send(app, "GET", "/tasks").body.text() == before);
    const auto response = app(request);
    check_answer(request, response);
    if (admission.answer) {
        FUZZ_CHECK(same_answer(*admission.answer, response));
    }

    if (request.method == "HEAD") {
        // HEAD is the GET answer without its body.
        Request get = request;
        get.method = "GET";
        const auto full = app(get);
        FUZZ_CHECK(full.status == response.status);
        FUZZ_CHECK(response.content_length == full.body.size());
        FUZZ_CHECK(full.headers.get("content-type") == response.headers.get("content-type"));
    }

    // Only a successful write changes the table.
    const auto after = send(app, "GET", "/tasks");
    FUZZ_CHECK(after.status == 200);
    check_json_body(after.body.text());
    const bool wrote = (request.method == "POST" || request.method == "PUT" || request.method == "DELETE" ||
                        request.method == "PATCH") &&
                       (response.status == 200 || response.status == 201 || response.status == 204);
    if (!wrote) {
        FUZZ_CHECK(after.body.text() == before);
    }
    return 0;
}
