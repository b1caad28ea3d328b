// The opt-in metrics (QUORIX_METRICS) on the command: unset or empty, the
// process listens on the API's port alone and answers as it always has; set,
// a listener of its own serves the exposition and the serving log line names
// it; a malformed value is a usage error before the store is touched, an
// address that cannot be bound a start-up failure before the API listens.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.hpp"
#include "logfmt_reader.hpp"
#include "task_api.hpp"

namespace quorix::e2e {
namespace {

const std::string create_body = R"({"name":"n","role":"ROOT","key":"k1","address":"0xa","hash":"0xh",)"
                                R"("data":"{\"AbortTask\":{\"key_to_abort\":\"x\"}}"})";

// The TCP ports that process `pid` listens on: its sockets (/proc/<pid>/fd)
// among the listening ones of /proc/<pid>/net/tcp and tcp6.
std::set<std::uint16_t> listening_ports(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> inodes;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.starts_with("socket:[")) {
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    std::set<std::uint16_t> ports;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream in(proc + table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                inode;
            if (state == "0A" && inodes.count(inode) != 0) {
                ports.insert(
                    static_cast<std::uint16_t>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16)));
            }
        }
    }
    return ports;
}

// The metrics' address that the serving line of the log names.
std::string metrics_address(ServerProcess& server) {
    const auto& err = server.read_err_until(
        [](std::string_view text) { return text.find('\n') != std::string_view::npos; });
    const auto fields = quorix::testing::read_log_line(err.substr(0, err.find('\n')));
    EXPECT_TRUE(fields.has_value()) << err;
    return fields ? fields->get("metrics").value_or("") : "";
}

std::uint16_t port_of(const std::string& address) {
    return static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
}

// Requests of every kind, the answers without what changes by the second.
std::vector<Answer> exchange_all(std::uint16_t port) {
    const std::vector<std::string> requests = {
        api_request("POST", "/tasks", create_body),
        api_request("POST", "/tasks", create_body),
        get_request("/tasks/1"),
        get_request("/tasks/key/k1"),
        get_request("/tasks/role/nobody"),
        get_request("/nowhere"),
        get_request("/metrics"),
        api_request("OPTIONS", "/tasks", {}, std::nullopt),
        api_request("DELETE", "/tasks", {}, std::nullopt),
        get_request("/health"),
    };
    std::vector<Answer> answers;
    Client client(port);
    for (const auto& request : requests) {
        client.send(request);
        auto answer = client.read_answer();
        EXPECT_TRUE(answer.has_value()) << request;
        if (!answer) {
            break;
        }
        std::erase_if(answer->headers, [](const auto& header) { return header.first == "date"; });
        answer->body =
            std::regex_replace(answer->body, std::regex(R"("created_at":\d+)"), R"("created_at":0)");
        answers.push_back(std::move(*answer));
    }
    return answers;
}

TEST(MetricsOff, OneListenerAndTheSameAnswers) {
    std::vector<std::vector<Answer>> answers;
    for (const auto& value : {std::optional<std::string>(), std::optional<std::string>(""),
                              std::optional<std::string>("127.0.0.1:0")}) {
        SCOPED_TRACE(value ? "QUORIX_METRICS=" + *value : "QUORIX_METRICS unset");
        TempDir dir;
        auto server =
            ServerProcess::start({"--db-path", dir.file("app.db")}, {{"QUORIX_METRICS", value}}, dir.path());
        EXPECT_EQ(server->announcement(),
                  "Server running on http://127.0.0.1:" + std::to_string(server->port()) + "\n");
        const auto ports = listening_ports(server->pid());
        EXPECT_EQ(ports.size(), value && !value->empty() ? 2u : 1u);
        EXPECT_EQ(ports.count(server->port()), 1u);
        answers.push_back(exchange_all(server->port()));
        // Nothing on standard error either way.
        EXPECT_EQ(server->kill_and_read_err(), "");
    }
    ASSERT_EQ(answers[0].size(), 10u);
    for (std::size_t run = 1; run < answers.size(); ++run) {
        ASSERT_EQ(answers[run].size(), answers[0].size());
        for (std::size_t i = 0; i < answers[0].size(); ++i) {
            EXPECT_EQ(answers[run][i].status_line, answers[0][i].status_line) << i;
            EXPECT_EQ(answers[run][i].headers, answers[0][i].headers) << i;
            EXPECT_EQ(answers[run][i].body, answers[0][i].body) << i;
        }
    }
}

TEST(MetricsOn, ServedOnAListenerOfItsOwn) {
    struct Case {
        std::string value;
        std::string connect_host;
    };
    for (const auto& c : std::vector<Case>{{"127.0.0.1:0", "127.0.0.1"}, {"[::1]:0", "::1"}}) {
        SCOPED_TRACE(c.value);
        TempDir dir;
        auto server =
            ServerProcess::start({"--db-path", dir.file("app.db")},
                                 {{"QUORIX_METRICS", c.value}, {"QUORIX_LOG", "errors"}}, dir.path());
        const auto address = metrics_address(*server);
        ASSERT_TRUE(std::regex_match(address, std::regex(R"((127\.0\.0\.1|\[::1\]):\d+)"))) << address;
        EXPECT_EQ(address.substr(0, address.rfind(':')), c.value.substr(0, c.value.rfind(':')));
        const auto metrics_port = port_of(address);
        EXPECT_EQ(listening_ports(server->pid()), (std::set<std::uint16_t>{server->port(), metrics_port}));

        Client api(server->port());
        for (int i = 0; i < 3; ++i) {
            api.send(get_request("/health"));
            ASSERT_TRUE(api.read_answer().has_value());
        }
        Client metrics(metrics_port, c.connect_host);
        std::optional<Answer> scrape;
        // The count follows the answer: scrape until it is there.
        for (int attempt = 0; attempt < 100; ++attempt) {
            metrics.send(get_request("/metrics"));
            scrape = metrics.read_answer();
            ASSERT_TRUE(scrape.has_value());
            if (scrape->body.find("quorix_http_requests_total{route=\"/"
                                  "health\",method=\"GET\",status_class=\"2xx\"} 3\n") != std::string::npos) {
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(scrape->status, 200);
        EXPECT_EQ(scrape->header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
        EXPECT_NE(
            scrape->body.find(
                "quorix_http_requests_total{route=\"/health\",method=\"GET\",status_class=\"2xx\"} 3\n"),
            std::string::npos)
            << scrape->body;
        const auto version = run_to_exit({"--version"}).out; // "quorix 0.1\n"
        EXPECT_NE(scrape->body.find("quorix_build_info{version=\"" + version.substr(7, version.size() - 8) +
                                    "\"} 1\n"),
                  std::string::npos);
        for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                                 "process_open_fds", "process_max_fds", "process_start_time_seconds"}) {
            EXPECT_NE(scrape->body.find(std::string("\n") + name + " "), std::string::npos) << name;
        }
        // Scrapes are not requests of the API.
        metrics.send(get_request("/health"));
        const auto elsewhere = metrics.read_answer();
        ASSERT_TRUE(elsewhere.has_value());
        EXPECT_EQ(elsewhere->status, 404);
        EXPECT_EQ(server->kill_and_read_err().find("event=request"), std::string::npos);
    }
}

TEST(MetricsStartUp, AMalformedValueIsAUsageErrorBeforeTheStore) {
    for (const std::string value : {"localhost:9464", "9464", "127.0.0.1", "::1:9464", "127.0.0.1:99999"}) {
        SCOPED_TRACE(value);
        TempDir dir;
        const auto result =
            run_to_exit({"--db-path", dir.file("app.db")}, {{"QUORIX_METRICS", value}}, dir.path());
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "error: invalid value '" + value +
                                  "' for 'QUORIX_METRICS': expected an IP address and port, such as "
                                  "127.0.0.1:9464 or [::1]:9464\n\nFor more information, try '--help'.\n");
        EXPECT_FALSE(file_exists(dir.file("app.db")));
    }
}

TEST(MetricsStartUp, AnAddressThatCannotBeBoundEndsTheStartBeforeTheApiListens) {
    const BusyPort busy;
    const std::string busy_address = "127.0.0.1:" + std::to_string(busy.port());
    struct Case {
        std::string value;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {busy_address, busy_address + ": Address already in use (os error 98)"},
        // TEST-NET-1: an address of no interface here.
        {"192.0.2.1:9464", "192.0.2.1:9464: Cannot assign requested address (os error 99)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        TempDir dir;
        const auto result =
            run_to_exit({"--db-path", dir.file("app.db"), "--port", std::to_string(free_port())},
                        {{"QUORIX_METRICS", c.value}}, dir.path());
        EXPECT_EQ(result.exit_status, 101);
        // No announcement: the API never listened.
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with("thread 'main' failed at src/main.cpp:")) << result.err;
        EXPECT_NE(result.err.find("\nFailed to bind the metrics address: " + c.cause + "\n"),
                  std::string::npos)
            << result.err;
        // Like the API's address, bound after the store is opened.
        EXPECT_TRUE(file_exists(dir.file("app.db")));
    }
}

} // namespace
} // namespace quorix::e2e
