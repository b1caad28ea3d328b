// The opt-in log (QUORIX_LOG) on the running server: without it standard
// error stays empty whatever happens; with `errors` a 500 names its cause and
// deadline closes and refusals are logged; with `requests` every request has
// exactly one line; and nothing a client sends can break or forge a line.
// Deadlines are cut short with the test server of deadline_server.cpp, which
// starts the log as the command does.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "logfmt_reader.hpp"
#include "task_api.hpp"

namespace quorix::e2e {
namespace {

using quorix::testing::log_lines;
using quorix::testing::LogFields;
using quorix::testing::read_log_line;

constexpr auto short_deadline = std::chrono::milliseconds(400);
const std::string create_body = R"({"name":"n","role":"ROOT","key":"k1","address":"0xa","hash":"0xh",)"
                                R"("data":"{\"AbortTask\":{\"key_to_abort\":\"x\"}}"})";

// The test server with short head and body deadlines, or the command.
std::unique_ptr<ServerProcess> start_server(const TempDir& dir, bool short_deadlines, const EnvChanges& env) {
    if (!short_deadlines) {
        return ServerProcess::start({"--db-path", dir.file("app.db")}, env, dir.path());
    }
    const auto ms = std::to_string(short_deadline.count());
    return ServerProcess::start({"--db-path", dir.file("app.db"), "--head-ms", ms, "--body-ms", ms}, env,
                                dir.path(), 20s, std::nullopt, deadline_server_binary());
}

// The events that the log reports: a 500 (a key already taken), a refused
// head and, with short deadlines, a head and a body that do not arrive in
// time, beside ordinary requests and an idle connection. Returns the two
// answers to the creations.
std::vector<Answer> provoke(std::uint16_t port, bool deadlines) {
    std::vector<Answer> creations;
    Client client(port);
    for (int i = 0; i < 2; ++i) {
        client.send(api_request("POST", "/tasks", create_body));
        auto answer = client.read_answer();
        EXPECT_TRUE(answer.has_value());
        creations.push_back(answer.value_or(Answer{}));
    }
    EXPECT_EQ(creations[1].status, 500);
    client.send(get_request("/health"));
    EXPECT_TRUE(client.read_answer().has_value());

    Client garbage(port);
    garbage.send("GARBAGE\r\n\r\n");
    const auto refused = garbage.read_answer();
    EXPECT_TRUE(refused.has_value() && refused->status == 400);

    if (deadlines) {
        Client idle(port);
        Client head(port);
        head.send("GET /tasks HTTP/1.1\r\nhost: x\r\n");
        Client body(port);
        body.send(api_request("POST", "/tasks", create_body).substr(0, 100));
        EXPECT_TRUE(idle.closed_without_bytes(10s));
        EXPECT_TRUE(head.closed_without_bytes(10s));
        EXPECT_TRUE(body.closed_without_bytes(10s));
    }
    return creations;
}

// The lines of `text`, each of which must read as a log line.
std::vector<LogFields> read_lines(const std::string& text) {
    std::vector<LogFields> out;
    for (const auto& line : log_lines(text)) {
        const auto fields = read_log_line(line);
        EXPECT_TRUE(fields.has_value()) << line;
        // The start only: std::regex recurses along the text.
        EXPECT_TRUE(std::regex_search(
            line.substr(0, 64), std::regex(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z event=[a-z_]+ )")))
            << line.substr(0, 200);
        if (fields) {
            out.push_back(*fields);
        }
    }
    return out;
}

std::size_t count_events(const std::vector<LogFields>& lines, std::string_view event) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const LogFields& l) { return l.get("event") == event; }));
}

// ------------------------------------------------------------------ off

TEST(LogOff, StandardErrorStaysEmptyWhateverHappens) {
    for (const bool deadlines : {true, false}) {
        for (const auto& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
            SCOPED_TRACE(std::string(deadlines ? "test server" : "command") +
                         (value ? ", QUORIX_LOG empty" : ", QUORIX_LOG unset"));
            TempDir dir;
            auto server = start_server(dir, deadlines, {{"QUORIX_LOG", value}});
            provoke(server->port(), deadlines);
            EXPECT_EQ(server->kill_and_read_err(), "");
        }
    }
}

// ------------------------------------------------------------------ errors

TEST(LogErrors, FailuresDeadlinesAndRefusalsEachGiveOneLine) {
    TempDir dir;
    auto server = start_server(dir, true, {{"QUORIX_LOG", "errors"}});
    provoke(server->port(), true);
    // serving, the 500, the refusal, the head and the body deadline; not
    // the idle connection nor the answered requests.
    server->read_err_until([](std::string_view text) { return log_lines(text).size() >= 5; });
    std::this_thread::sleep_for(200ms); // a line too many would come now
    const auto all = read_lines(server->kill_and_read_err());
    ASSERT_EQ(all.size(), 5u) << server->kill_and_read_err();

    EXPECT_EQ(all[0].keys(),
              (std::vector<std::string>{"time", "event", "host", "port", "db_path", "workers", "log"}));
    EXPECT_EQ(all[0].get("event"), "serving");
    EXPECT_EQ(all[0].get("port"), std::to_string(server->port()));
    EXPECT_EQ(all[0].get("db_path"), dir.file("app.db"));
    EXPECT_EQ(all[0].get("log"), "errors");

    EXPECT_EQ(count_events(all, "request"), 1u);
    const auto failed =
        std::find_if(all.begin(), all.end(), [&](const LogFields& l) { return l.get("event") == "request"; });
    ASSERT_NE(failed, all.end());
    EXPECT_TRUE(std::regex_match(failed->get("peer").value_or(""), std::regex(R"(127\.0\.0\.1:\d+)")));
    EXPECT_EQ(failed->keys(),
              (std::vector<std::string>{"time", "event", "peer", "method", "target", "status", "body_bytes",
                                        "duration_us", "error_kind", "error_code", "error"}));
    EXPECT_EQ(failed->get("method"), "POST");
    EXPECT_EQ(failed->get("target"), "/tasks");
    EXPECT_EQ(failed->get("status"), "500");
    EXPECT_EQ(failed->get("body_bytes"), "0");
    EXPECT_TRUE(std::regex_match(*failed->get("duration_us"), std::regex(R"(\d+)")));
    EXPECT_EQ(failed->get("error_kind"), "sqlite_failure");
    EXPECT_EQ(failed->get("error_code"), "2067"); // SQLITE_CONSTRAINT_UNIQUE
    EXPECT_EQ(failed->get("error"), "UNIQUE constraint failed: tasks.key");

    EXPECT_EQ(count_events(all, "refused"), 1u);
    std::multiset<std::string> waits;
    for (const auto& line : all) {
        if (line.get("event") == "refused") {
            EXPECT_EQ(line.get("status"), "400");
            EXPECT_EQ(line.get("reason"), "bad method");
        } else if (line.get("event") == "timeout") {
            EXPECT_FALSE(line.get("idle").has_value());
            const bool body = line.get("wait") == "body";
            waits.insert(line.get("wait").value_or(""));
            EXPECT_EQ(line.get("target"), body ? std::optional<std::string>("/tasks") : std::nullopt);
        }
    }
    EXPECT_EQ(waits, (std::multiset<std::string>{"body", "head"}));
}

// The log never changes an answer: the same exchanges with the log on and
// off give the same bytes (but the date).
TEST(LogErrors, AnswersAreTheSameWithTheLogOnAndOff) {
    std::vector<std::vector<Answer>> answers;
    for (const char* value : {"requests", ""}) {
        TempDir dir;
        auto server = start_server(dir, false, {{"QUORIX_LOG", value}});
        answers.push_back(provoke(server->port(), false));
        for (auto& answer : answers.back()) {
            // The clock's parts: the two servers may run in different seconds.
            std::erase_if(answer.headers, [](const auto& header) { return header.first == "date"; });
            answer.body =
                std::regex_replace(answer.body, std::regex(R"("created_at":\d+)"), R"("created_at":0)");
        }
    }
    for (std::size_t i = 0; i < answers[0].size(); ++i) {
        EXPECT_EQ(answers[0][i].status_line, answers[1][i].status_line);
        EXPECT_EQ(answers[0][i].headers, answers[1][i].headers);
        EXPECT_EQ(answers[0][i].body, answers[1][i].body);
    }
}

// ------------------------------------------------------------------ requests

TEST(LogRequests, EveryRequestHasExactlyOneLine) {
    TempDir dir;
    auto server = start_server(dir, false, {{"QUORIX_LOG", "requests"}});
    struct Request {
        std::string method;
        std::string target;
        std::string body;
    };
    const std::vector<Request> kinds = {
        {"POST", "/tasks", create_body},   {"GET", "/tasks/1", ""},      {"HEAD", "/tasks/1", ""},
        {"GET", "/tasks?active=true", ""}, {"GET", "/tasks/key/k1", ""}, {"PATCH", "/tasks/1/deactivate", ""},
        {"POST", "/tasks", create_body}, // the key is taken: 500
        {"GET", "/tasks/abc", ""},         {"DELETE", "/tasks", ""},     {"OPTIONS", "/tasks", ""},
        {"GET", "/nowhere", ""},           {"GET", "/health", ""},       {"DELETE", "/tasks/1", ""},
    };
    struct Sent {
        std::string peer;
        const Request* request;
        int status;
        std::size_t body_bytes;
    };
    std::vector<Sent> sent;
    // Three rounds on three persistent connections, and one request per
    // connection in the last round.
    for (int round = 0; round < 4; ++round) {
        std::optional<Client> client;
        for (const auto& request : kinds) {
            if (!client || round == 3) {
                client.emplace(server->port());
            }
            client->send(api_request(
                request.method, request.target, request.body,
                request.body.empty() ? std::nullopt : std::optional<std::string_view>("application/json")));
            const auto answer = client->read_answer(10s, request.method == "HEAD");
            ASSERT_TRUE(answer.has_value()) << request.method << " " << request.target;
            sent.push_back({client->local_address(), &request, answer->status,
                            request.method == "HEAD" ? 0 : answer->body.size()});
        }
    }
    const auto expected_lines = sent.size() + 1; // and the serving line
    server->read_err_until([&](std::string_view text) { return log_lines(text).size() >= expected_lines; });
    std::this_thread::sleep_for(200ms);
    const auto lines = read_lines(server->kill_and_read_err());
    ASSERT_EQ(lines.size(), expected_lines);
    EXPECT_EQ(lines[0].get("event"), "serving");
    EXPECT_EQ(lines[0].get("log"), "requests");
    // A line is written once its answer has left: lines of different
    // connections may come in another order than their requests, those of
    // one connection come in its order.
    std::map<std::string, std::vector<const LogFields*>> by_peer;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].get("event"), "request");
        by_peer[lines[i].get("peer").value_or("")].push_back(&lines[i]);
    }
    std::map<std::string, std::size_t> next;
    std::set<int> statuses;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto& s = sent[i];
        SCOPED_TRACE(std::to_string(i) + ": " + s.request->method + " " + s.request->target);
        const auto& of_peer = by_peer[s.peer];
        ASSERT_LT(next[s.peer], of_peer.size());
        const auto& line = *of_peer[next[s.peer]++];
        EXPECT_EQ(line.get("method"), s.request->method);
        EXPECT_EQ(line.get("target"), s.request->target);
        EXPECT_EQ(line.get("status"), std::to_string(s.status));
        EXPECT_EQ(line.get("body_bytes"), std::to_string(s.body_bytes));
        EXPECT_TRUE(std::regex_match(line.get("duration_us").value_or(""), std::regex(R"(\d+)")));
        EXPECT_EQ(line.get("error_kind").has_value(), s.status == 500);
        statuses.insert(s.status);
    }
    EXPECT_EQ(statuses, (std::set<int>{200, 201, 204, 400, 404, 405, 500}));
}

// Targets as hostile as the HTTP layer lets through (percent-encoded line
// ends, quotes, blanks and bytes that are not UTF-8; raw quotes, backslashes
// and equals signs; a very long one), and some it refuses: each request gives
// one line that reads back, with the target as sent when it was understood.
TEST(LogRequests, NothingAClientSendsBreaksOrForgesALine) {
    TempDir dir;
    auto server = start_server(dir, false, {{"QUORIX_LOG", "requests"}});
    struct Case {
        std::string target;
        bool understood;
    };
    const std::vector<Case> cases = {
        {"/tasks/key/%0A%0Dtime=0%20event=request%20status=200", true},
        {"/tasks/key/%22quoted%22%20%5C%09%00", true},
        {"/tasks/key/%FF%FE%C3%28%E2%80%AE", true},
        {"/tasks/key/\"raw\\quote\"=x", true},
        {"/tasks?active=%22x%0A", true},
        {"/tasks/key/" + std::string(60'000, 'k'), true},
        {"/tasks/key/\xff\xfe", false},
        {"/tasks/key/a\x1b[31m", false},
        {"/tasks/key/a\"b\nforged=1", false},
    };
    for (const auto& c : cases) {
        Client client(server->port());
        client.send("GET " + c.target + " HTTP/1.1\r\nhost: x\r\n\r\n");
        EXPECT_TRUE(client.read_answer().has_value());
    }
    const auto expected_lines = cases.size() + 1;
    server->read_err_until([&](std::string_view text) { return log_lines(text).size() >= expected_lines; });
    std::this_thread::sleep_for(200ms);
    const auto text = server->kill_and_read_err();
    const auto lines = read_lines(text);
    ASSERT_EQ(lines.size(), expected_lines) << text;
    // One connection each: matched by target, as lines of different
    // connections may come in any order.
    std::multiset<std::string> targets;
    std::size_t refused = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].get("event") == "refused") {
            EXPECT_FALSE(lines[i].get("target").has_value());
            ++refused;
        } else {
            EXPECT_EQ(lines[i].get("event"), "request");
            targets.insert(lines[i].get("target").value_or(""));
        }
    }
    std::multiset<std::string> understood;
    for (const auto& c : cases) {
        if (c.understood) {
            understood.insert(c.target);
        }
    }
    EXPECT_EQ(targets, understood);
    EXPECT_EQ(refused, cases.size() - understood.size());
}

} // namespace
} // namespace quorix::e2e
