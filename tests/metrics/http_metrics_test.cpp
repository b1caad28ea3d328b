// The metrics of the HTTP server. On their own: every event lands in the one
// series its labels name. On a server of the real application with short
// deadlines, its store counted: after a known sequence of requests every
// counter has exactly its value, the store's on SQLite and on PostgreSQL;
// whatever a client sends, the series stay the same few; and the metrics' own
// listener answers GET and HEAD /metrics and nothing else.

#include "metrics/http_metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/init_db.hpp"
#include "db/pg_store.hpp"
#include "db/sqlite_store.hpp"
#include "exposition_reader.hpp"
#include "handlers/app.hpp"
#include "harness.hpp"
#include "metrics/counted_store.hpp"
#include "metrics/registry.hpp"
#include "metrics/scrape_endpoint.hpp"
#include "metrics/store_metrics.hpp"
#include "postgres_cluster.hpp"
#include "task_api.hpp"
#include "test_server.hpp"

namespace quorix::metrics {
namespace {

using namespace std::chrono_literals;
using e2e::api_request;
using e2e::Client;
using testing::read_exposition;
using testing::Scrape;

// Tests HttpMetrics on its own and on a running server. The label and event tests feed methods,
// statuses and events to the metrics directly, from two threads, and read them back through
// scrape, which renders collect into text and parses it with read_exposition. MetricsOnServer
// starts the application on an SQLite or PostgreSQL store wrapped by counted_store, with 300 ms
// deadlines; scrape_when polls because the last reports can land after the client already has its
// answer. KnownSequence builds its expected map alongside the requests it sends and compares every
// series except buckets and sums exactly. Further tests check that hostile input adds no series
// and that the scrape listener answers only GET and HEAD on /metrics.
std::string requests(std::string_view route, std::string_view method, std::string_view status_class) {
    return "quorix_http_requests_total{route=\"" + std::string(route) + "\",method=\"" + std::string(method) +
           "\",status_class=\"" + std::string(status_class) + "\"}";
}

// The name of a series labelled only by route, e.g. by_route("x", "/a") gives x{route="/a"}.
std::string by_route(std::string_view name, std::string_view route) {
    return std::string(name) + "{route=\"" + std::string(route) + "\"}";
}

// Renders only these metrics' families, so a malformed line or a duplicated series fails the
// calling test.
Scrape scrape(const HttpMetrics& metrics) {
    std::string text;
    Exposition out(text);
    metrics.collect(out);
    return read_exposition(text);
}

// ------------------------------------------------------------------ labels

TEST(HttpMetricsLabels, MethodsAndStatusesFallIntoTheirFixedSets) {
    struct MethodCase {
        std::string_view method;
        std::string_view label;
    };
    for (const auto& c : std::vector<MethodCase>{{"GET", "GET"},
                                                 {"HEAD", "HEAD"},
                                                 {"POST", "POST"},
                                                 {"PUT", "PUT"},
                                                 {"DELETE", "DELETE"},
                                                 {"PATCH", "PATCH"},
                                                 {"OPTIONS", "OPTIONS"},
                                                 {"get", "other"},
                                                 {"GETS", "other"},
                                                 {"BREW", "other"},
                                                 {"other", "other"},
                                                 {"", "other"}}) {
        // Only the seven upper-case names keep their own label. Lower case, a longer name, an
        // unknown method, the literal "other" and the empty string all fall to other.
        EXPECT_EQ(method_labels[method_slot(c.method)], c.label) << c.method;
    }
    struct StatusCase {
        unsigned status;
        std::string_view label;
    };
    for (const auto& c : std::vector<StatusCase>{
             {100, "1xx"},
             {200, "2xx"},
             {204, "2xx"},
             {304, "3xx"},
             {400, "4xx"},
             {499, "4xx"},
             {500, "5xx"},
             {599, "5xx"},
             {0, "5xx"},
             {600, "5xx"},
         }) {
        // Statuses outside 100..599, such as 0 and 600, are counted as 5xx.
        EXPECT_EQ(status_class_labels[status_class_slot(c.status)], c.label) << c.status;
    }
}

// Events given directly, from several threads: each lands in its series.
TEST(HttpMetricsEvents, EachEventCountsInTheSeriesItsLabelsName) {
    HttpMetrics metrics;
    // Each worker opens two connections and closes one, so two workers leave 4 accepted and 2
    // open.
    const auto worker = [&metrics] {
        metrics.opened();
        metrics.answered(
            {.method = "GET", .status = 200, .body_bytes = 10, .duration = 30us, .route = "/a/{x}"});
        // An empty route is counted as unmatched and BREW as other. body_bytes is not given, so it
        // is zero, which is why unmatched shows 0 bytes.
        metrics.answered({.method = "BREW", .status = 404, .duration = 2ms, .route = ""});
        metrics.timed_out({.wait = http::Wait::head});
        // The idle head timeout goes to the idle series rather than to the head deadline series,
        // so head shows 2 and not 4.
        metrics.timed_out({.wait = http::Wait::head, .idle = true});
        metrics.timed_out({.wait = http::Wait::body});
        metrics.timed_out({.wait = http::Wait::write});
        metrics.timed_out({.wait = http::Wait::rate});
        metrics.timed_out({.wait = http::Wait::budget});
        // Status 0 is a close without an answer and lands under status none.
        for (const unsigned status : {0u, 400u, 414u, 431u}) {
            metrics.refused({.status = status});
        }
        metrics.closed();
        metrics.opened();
    };
    std::thread first(worker);
    std::thread second(worker);
    first.join();
    second.join();
    const auto s = scrape(metrics);
    // Each worker runs once, so every count is 2. The duration sum is 2 × 30 µs = 0.00006 s; 30 µs
    // first fits the 0.00005 bucket and 2 ms first fits 0.0025.
    const std::map<std::string, double> expected = {
        {requests("/a/{x}", "GET", "2xx"), 2},
        {requests("unmatched", "other", "4xx"), 2},
        {by_route("quorix_http_response_body_bytes_total", "/a/{x}"), 20},
        {by_route("quorix_http_response_body_bytes_total", "unmatched"), 0},
        {by_route("quorix_http_request_duration_seconds_count", "/a/{x}"), 2},
        {by_route("quorix_http_request_duration_seconds_sum", "/a/{x}"), 0.00006},
        {"quorix_http_request_duration_seconds_bucket{route=\"/a/{x}\",le=\"0.000025\"}", 0},
        {"quorix_http_request_duration_seconds_bucket{route=\"/a/{x}\",le=\"0.00005\"}", 2},
        {"quorix_http_request_duration_seconds_bucket{route=\"unmatched\",le=\"0.001\"}", 0},
        {"quorix_http_request_duration_seconds_bucket{route=\"unmatched\",le=\"0.0025\"}", 2},
        {"quorix_http_connections_accepted_total", 4},
        {"quorix_http_connections_open", 2},
        {"quorix_http_deadline_closes_total{wait=\"head\"}", 2},
        {"quorix_http_deadline_closes_total{wait=\"body\"}", 2},
        {"quorix_http_deadline_closes_total{wait=\"write\"}", 2},
        {"quorix_http_deadline_closes_total{wait=\"rate\"}", 2},
        {"quorix_http_deadline_closes_total{wait=\"budget\"}", 2},
        {"quorix_http_idle_closes_total", 2},
        {"quorix_http_refused_requests_total{status=\"400\"}", 2},
        {"quorix_http_refused_requests_total{status=\"414\"}", 2},
        {"quorix_http_refused_requests_total{status=\"431\"}", 2},
        {"quorix_http_refused_requests_total{status=\"none\"}", 2},
    };
    for (const auto& [series, value] : expected) {
        EXPECT_TRUE(s.has(series)) << series;
        EXPECT_DOUBLE_EQ(s.value(series), value) << series;
    }
    // Only the two answers of each worker count as requests; timeouts and refusals do not.
    EXPECT_EQ(s.total("quorix_http_requests_total"), 4);
    // A route and method that answered show every status class.
    for (const auto status_class : status_class_labels) {
        EXPECT_TRUE(s.has(requests("/a/{x}", "GET", status_class))) << status_class;
        EXPECT_TRUE(s.has(requests("unmatched", "other", status_class))) << status_class;
    }
    // A route and method pair that never answered has no series at all, not even zeros.
    EXPECT_FALSE(s.has(requests("/a/{x}", "POST", "2xx")));
    EXPECT_FALSE(s.has(requests("unmatched", "GET", "4xx")));
}

// The route label takes the patterns it is given, each once, and puts
// what lies beyond its capacity with the unmatched.
TEST(HttpMetricsEvents, RoutesBeyondTheCapacityCountAsUnmatched) {
    HttpMetrics metrics;
    std::vector<std::string> patterns;
    // Three more patterns than the route slots hold.
    for (std::size_t i = 0; i < RouteSlots::capacity + 3; ++i) {
        patterns.push_back("/r" + std::to_string(i));
    }
    for (int round = 0; round < 2; ++round) {
        for (const auto& pattern : patterns) {
            metrics.answered({.method = "GET", .status = 200, .route = pattern});
        }
    }
    const auto s = scrape(metrics);
    for (std::size_t i = 0; i < RouteSlots::capacity; ++i) {
        EXPECT_EQ(s.value(requests(patterns[i], "GET", "2xx")), 2) << patterns[i];
    }
    // Patterns past the capacity get no series of their own: the three extra ones, sent twice
    // each, give 6 under unmatched.
    EXPECT_FALSE(s.has(requests(patterns.back(), "GET", "2xx")));
    EXPECT_EQ(s.value(requests("unmatched", "GET", "2xx")), 6);
}

// ------------------------------------------------------------------ on a server

constexpr auto short_deadline = 300ms;
// KEY is replaced per request; a create with a key already taken is expected to fail in the store
// and answer 500.
const std::string create_body = R"({"name":"n","role":"ROOT","key":"KEY","address":"0xa","hash":"0xh",)"
                                R"("data":"{\"AbortTask\":{\"key_to_abort\":\"x\"}}"})";

std::string create_request(std::string_view key) {
    std::string body = create_body;
    body.replace(body.find("KEY"), 3, key);
    return api_request("POST", "/tasks", body);
}

std::string update_request(std::string_view id, std::string_view key) {
    return api_request("PUT", "/tasks/" + std::string(id),
                       R"({"name":"m","role":"MINT_ADMIN_ROLE","key":")" + std::string(key) +
                           R"(","address":"0xb","hash":"0xi","active":true,"min_approvals":2,)"
                           R"("data":"{\"AbortTask\":{\"key_to_abort\":\"y\"}}"})");
}

// store_labels is indexed by the numeric value of the StoreKind.
std::string store_label(StoreKind store) {
    return std::string(store_labels[static_cast<std::size_t>(store)]);
}

// The application served with short deadlines, observed by the metrics, on
// a store counted by them: SQLite in memory, or a database of its own in the
// test program's PostgreSQL cluster.
class MetricsOnServer : public ::testing::Test {
protected:
    // Must run before any request. store_metrics_ is made here so that the store and counted_store
    // both report into the object that scrape_all collects.
    void start(StoreKind kind) {
        store_metrics_ = std::make_shared<StoreMetrics>(kind);
        db::SharedStore store;
        if (kind == StoreKind::sqlite) {
            auto connection = db::init_test_db();
            ASSERT_TRUE(connection.has_value());
            store = db::sqlite_store(*connection, store_metrics_);
        } else {
            auto& cluster = quorix::testing::PostgresCluster::shared();
            // Each run creates a fresh database in the shared cluster, so every count starts from
            // zero.
            auto opened = db::open_postgres_store(cluster.url(cluster.create_database()), 4, store_metrics_);
            ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
            store = opened->store;
        }
        http::ServerSettings settings;
        // Short deadlines let the head and body timeouts in the tests fire well within the 5 s
        // waits.
        settings.head_timeout = short_deadline;
        settings.body_timeout = short_deadline;
        settings.write_timeout = short_deadline;
        auto started =
            http::start_test_server(settings, create_app(counted_store(store, store_metrics_)), metrics_);
        ASSERT_TRUE(started.server != nullptr);
        server_ = std::move(started.server);
        port_ = started.port;
    }

    // The server's metrics and its store's.
    [[nodiscard]] Scrape scrape_all() const {
        std::string text;
        Exposition out(text);
        metrics_->collect(out);
        store_metrics_->collect(out);
        return read_exposition(text);
    }

    // Scrapes until `done` holds (the last reports come after the answers)
    // or a few seconds have passed.
    Scrape scrape_when(const std::function<bool(const Scrape&)>& done) const {
        // Polls every 10 ms for up to 5 s and returns the last scrape even if done never held, so
        // the exact comparisons afterwards show what differs.
        const auto limit = std::chrono::steady_clock::now() + 5s;
        auto s = scrape_all();
        while (!done(s) && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(10ms);
            s = scrape_all();
        }
        return s;
    }

    // Sends one request on `client` and reads its answer; returns the bytes of its body.
    static std::size_t exchange(Client& client, const std::string& request, int status, bool head = false) {
        EXPECT_TRUE(client.send(request));
        // head tells read_answer that the answer belongs to a HEAD request.
        const auto answer = client.read_answer(5s, head);
        EXPECT_TRUE(answer.has_value()) << request;
        if (!answer) {
            // Without an answer, 0 body bytes are returned so the test goes on and reports every
            // other mismatch.
            return 0;
        }
        EXPECT_EQ(answer->status, status) << request;
        return answer->body.size();
    }

    // Every bucket of histogram `name` with `labels` (written as in the
    // exposition, without braces) is there, cumulative, up to `count`.
    static void expect_buckets(const Scrape& s, const std::string& name, const std::string& labels,
                               double count) {
        SCOPED_TRACE(name + "{" + labels + "}");
        std::size_t buckets = 0;
        for (const auto& [series, value] : s.samples) {
            // Counts bucket series with exactly these labels followed by more labels; time_buckets
            // includes the +Inf bucket.
            if (series.starts_with(name + "_bucket{" + labels + ",")) {
                ++buckets;
            }
        }
        EXPECT_EQ(buckets, time_buckets);
        double last = 0;
        for (std::size_t i = 0; i < time_buckets; ++i) {
            std::string le;
            // Bound texts are built with the same append_seconds the exposition uses; the one
            // bucket past time_bounds_us is +Inf.
            if (i < time_bounds_us.size()) {
                append_seconds(le, time_bounds_us[i]);
            } else {
                le = "+Inf";
            }
            const std::string series = name + "_bucket{" + labels + ",le=\"" + le + "\"}";
            ASSERT_TRUE(s.has(series)) << series;
            EXPECT_GE(s.value(series), last) << series;
            last = s.value(series);
        }
        // The +Inf bucket must equal the histogram's count.
        EXPECT_EQ(last, count);
    }

    // Made with the fixture so the server and scrape_all share one object.
    std::shared_ptr<HttpMetrics> metrics_ = std::make_shared<HttpMetrics>();
    std::shared_ptr<StoreMetrics> store_metrics_;
    std::unique_ptr<http::Server> server_;
    std::uint16_t port_ = 0;
};

class KnownSequence : public MetricsOnServer, public ::testing::WithParamInterface<StoreKind> {};

std::string store_name(const ::testing::TestParamInfo<StoreKind>& param) {
    return param.param == StoreKind::sqlite ? "SQLite" : "Postgres";
}

// Runs GivesExactCounts once per store, with the test names SQLite and Postgres.
INSTANTIATE_TEST_SUITE_P(Stores, KnownSequence, ::testing::Values(StoreKind::sqlite, StoreKind::postgresql),
                         store_name);

TEST_P(KnownSequence, GivesExactCounts) {
    ASSERT_NO_FATAL_FAILURE(start(GetParam()));
    // The store's calls of a step, each an operation and its outcome;
    // `failure` stands for the failure of the store under test.
    struct StoreCall {
        std::string operation;
        std::string outcome;
    };
    // The failing create and update expect the outcome label of the store under test.
    const std::string failure = GetParam() == StoreKind::sqlite ? "sqlite_failure" : "postgres_failure";
    // A successful create, update or deactivate reads its task back, adding a get_task_by_id call
    // to the step.
    const StoreCall read_back = {"get_task_by_id", "ok"};
    struct Step {
        std::string request;
        int status;
        std::string route;
        std::string method;
        std::vector<StoreCall> calls;
    };
    // Steps run in order on one connection and rely on each other. The first two creates make
    // tasks 1 and 2 with keys k1 and k2. Deleting task 2 twice therefore gives 204, then 404.
    const std::vector<Step> steps = {
        {create_request("k1"), 201, "/tasks", "POST", {{"create_task", "ok"}, read_back}},
        {create_request("k2"), 201, "/tasks", "POST", {{"create_task", "ok"}, read_back}},
        {create_request("k1"), 500, "/tasks", "POST", {{"create_task", failure}}}, // the key is taken
        {e2e::get_request("/tasks/999"), 404, "/tasks/{id}", "GET", {{"get_task_by_id", "not_found"}}},
        {e2e::get_request("/tasks/role/nobody"), 400, "/tasks/role/{role}", "GET", {}},
        {e2e::get_request("/tasks/1"), 200, "/tasks/{id}", "GET", {{"get_task_by_id", "ok"}}},
        {api_request("HEAD", "/tasks/1", {}, std::nullopt),
         200,
         "/tasks/{id}",
         "HEAD",
         {{"get_task_by_id", "ok"}}},
        {e2e::get_request("/tasks?active=true"), 200, "/tasks", "GET", {{"get_all_tasks", "ok"}}},
        {e2e::get_request("/tasks/key/k2"), 200, "/tasks/key/{key}", "GET", {{"get_task_by_key", "ok"}}},
        {e2e::get_request("/tasks/key/k9"),
         404,
         "/tasks/key/{key}",
         "GET",
         {{"get_task_by_key", "not_found"}}},
        {e2e::get_request("/tasks/role/root"),
         200,
         "/tasks/role/{role}",
         "GET",
         {{"get_tasks_by_role", "ok"}}},
        {update_request("2", "k2"), 200, "/tasks/{id}", "PUT", {{"update_task", "ok"}, read_back}},
        {update_request("9", "k9"), 404, "/tasks/{id}", "PUT", {{"update_task", "not_found"}}},
        {update_request("2", "k1"), 500, "/tasks/{id}", "PUT", {{"update_task", failure}}}, // k1 is task 1's
        {api_request("PATCH", "/tasks/2/deactivate", {}, std::nullopt),
         200,
         "/tasks/{id}/deactivate",
         "PATCH",
         {{"deactivate_task", "ok"}, read_back}},
        {api_request("PATCH", "/tasks/9/deactivate", {}, std::nullopt),
         404,
         "/tasks/{id}/deactivate",
         "PATCH",
         {{"deactivate_task", "not_found"}}},
        {api_request("DELETE", "/tasks/2", {}, std::nullopt),
         204,
         "/tasks/{id}",
         "DELETE",
         {{"delete_task", "ok"}}},
        {api_request("DELETE", "/tasks/2", {}, std::nullopt),
         404,
         "/tasks/{id}",
         "DELETE",
         {{"delete_task", "not_found"}}},
        {api_request("DELETE", "/tasks", {}, std::nullopt), 405, "/tasks", "DELETE", {}},
        {e2e::get_request("/nowhere"), 404, "unmatched", "GET", {}},
        {api_request("OPTIONS", "/health", {}, std::nullopt), 200, "/health", "OPTIONS", {}},
        {e2e::get_request("/health"), 200, "/health", "GET", {}},
    };
    const std::string store = store_label(GetParam());
    const auto store_series = [&store](std::string_view name, const std::string& operation,
                                       std::optional<std::string_view> outcome = std::nullopt) {
        std::string series = std::string(name) + "{store=\"" + store + "\",operation=\"" + operation + "\"";
        if (outcome) {
            series += ",outcome=\"" + std::string(*outcome) + "\"";
        }
        return series + "}";
    };
    std::map<std::string, double> expected;
    std::map<std::string, double> count_by_route;
    std::map<std::string, double> calls_by_operation;
    {
        Client client(port_);
        for (const auto& step : steps) {
            const auto bytes = exchange(client, step.request, step.status, step.method == "HEAD");
            const std::string status_class = std::to_string(step.status / 100) + "xx";
            // Every status class of a pair that answered is shown, so each class is seeded with 0
            // before the answered class gets 1.
            for (const auto every_class : status_class_labels) {
                expected[requests(step.route, step.method, every_class)] += 0;
            }
            expected[requests(step.route, step.method, status_class)] += 1;
            // The bytes added are those actually read, so the HEAD step adds 0.
            expected[by_route("quorix_http_response_body_bytes_total", step.route)] +=
                static_cast<double>(bytes);
            count_by_route[step.route] += 1;
            for (const auto& call : step.calls) {
                // As with status classes, every outcome of an operation that ran is expected,
                // seeded with 0.
                for (const auto every_outcome : store_outcome_labels) {
                    expected[store_series("quorix_store_operations_total", call.operation, every_outcome)] +=
                        0;
                }
                expected[store_series("quorix_store_operations_total", call.operation, call.outcome)] += 1;
                calls_by_operation[call.operation] += 1;
            }
        }
    }
    // A refused request, a head and a body that do not come in time, a
    // connection on which nothing comes.
    {
        // These four connections, plus the step client, make the 5 accepted connections expected
        // below.
        Client garbage(port_);
        garbage.send("GARBAGE\r\n\r\n");
        Client head(port_);
        head.send("GET /tasks HTTP/1.1\r\nhost: x\r\n");
        Client body(port_);
        // A request cut off after 100 bytes, expected to end in the one body deadline close.
        body.send(create_request("k3").substr(0, 100));
        Client idle(port_);
        // Only the garbage request gets bytes back; the other three are closed without any.
        EXPECT_TRUE(garbage.read_until_closed().has_value());
        EXPECT_TRUE(head.closed_without_bytes());
        EXPECT_TRUE(body.closed_without_bytes());
        EXPECT_TRUE(idle.closed_without_bytes());
    }
    constexpr double connections = 5;
    // Waits until every close is reported and every step's request is counted.
    const auto s = scrape_when([&](const Scrape& now) {
        return now.value("quorix_http_connections_accepted_total") == connections &&
               now.value("quorix_http_connections_open") == 0 &&
               now.value("quorix_http_idle_closes_total") == 1 &&
               now.total("quorix_http_requests_total") == static_cast<double>(steps.size());
    });
    expected["quorix_http_connections_accepted_total"] = connections;
    expected["quorix_http_connections_open"] = 0;
    expected["quorix_http_deadline_closes_total{wait=\"head\"}"] = 1;
    expected["quorix_http_deadline_closes_total{wait=\"body\"}"] = 1;
    // Waits that did not happen must still be shown, at 0.
    expected["quorix_http_deadline_closes_total{wait=\"write\"}"] = 0;
    expected["quorix_http_deadline_closes_total{wait=\"rate\"}"] = 0;
    expected["quorix_http_deadline_closes_total{wait=\"budget\"}"] = 0;
    expected["quorix_http_idle_closes_total"] = 1;
    expected["quorix_http_refused_requests_total{status=\"400\"}"] = 1;
    // Refused statuses are shown at 0 even when nothing was refused with them.
    expected["quorix_http_refused_requests_total{status=\"414\"}"] = 0;
    expected["quorix_http_refused_requests_total{status=\"431\"}"] = 0;
    expected["quorix_http_refused_requests_total{status=\"none\"}"] = 0;
    for (const auto& [route, count] : count_by_route) {
        expected[by_route("quorix_http_request_duration_seconds_count", route)] = count;
    }
    // Every call of the store waited (if only for no time) and took its time once.
    for (const auto& [operation, count] : calls_by_operation) {
        expected[store_series("quorix_store_wait_seconds_count", operation)] = count;
        expected[store_series("quorix_store_operation_duration_seconds_count", operation)] = count;
    }
    // The sequence must call every operation that the store labels name.
    EXPECT_EQ(calls_by_operation.size(), store_operation_labels.size());
    // Every series but the histograms' buckets and sums is one of the above.
    std::map<std::string, double> shown;
    for (const auto& [series, value] : s.samples) {
        // Buckets and sums depend on timing and are checked separately below.
        if (series.find("_bucket{") == std::string::npos && series.find("_sum{") == std::string::npos) {
            shown[series] = value;
        }
    }
    // Comparing whole maps also fails on any extra series not named in expected.
    EXPECT_EQ(shown, expected);

    // The buckets of each histogram grow to its count at +Inf.
    for (const auto& [route, count] : count_by_route) {
        expect_buckets(s, "quorix_http_request_duration_seconds", "route=\"" + route + "\"", count);
        // Every route took some time, so its sum must be positive.
        EXPECT_GT(s.value(by_route("quorix_http_request_duration_seconds_sum", route)), 0) << route;
    }
    for (const auto& [operation, count] : calls_by_operation) {
        const std::string labels = "store=\"" + store + "\",operation=\"" + operation + "\"";
        expect_buckets(s, "quorix_store_wait_seconds", labels, count);
        expect_buckets(s, "quorix_store_operation_duration_seconds", labels, count);
        EXPECT_GT(s.value(store_series("quorix_store_operation_duration_seconds_sum", operation)), 0)
            << operation;
    }
}

// Once a request of each kind has been seen, nothing a client sends adds a
// series: not long or non-UTF-8 targets, nor thousands of distinct paths,
// nor methods of any spelling.
TEST_F(MetricsOnServer, HostileRequestsAddNoSeries) {
    ASSERT_NO_FATAL_FAILURE(start(StoreKind::sqlite));
    // Each request gets its own connection, read until the server closes it, so each adds exactly
    // one accepted connection.
    const auto send_all = [this](const std::vector<std::string>& requests_to_send) {
        for (const auto& request : requests_to_send) {
            Client client(port_);
            client.send(request);
            client.read_until_closed(5s);
        }
    };
    const auto closing = [](std::string_view method, std::string_view target) {
        // connection: close asks the server to close once it has answered.
        return std::string(method) + " " + std::string(target) +
               " HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n";
    };
    // One of each kind.
    const std::vector<std::string> kinds = {
        closing("GET", "/nowhere"),        closing("BREW", "/nowhere"),
        closing("GET", "/tasks/key/x"),    closing("BREW", "/tasks/key/x"),
        closing("GET", "/tasks/abc"),      closing("GET", "/tasks/role/x"),
        closing("GET", "/tasks/key/\xff"), closing("PATCH", "/tasks/1/deactivate"),
    };
    // The kinds first seed the series hostile requests could reach: unmatched and routed targets,
    // known and other methods, ok and error statuses.
    send_all(kinds);
    const auto before = scrape_when([&](const Scrape& now) {
        return now.value("quorix_http_connections_accepted_total") == static_cast<double>(kinds.size()) &&
               now.value("quorix_http_connections_open") == 0;
    });

    std::vector<std::string> hostile;
    // A fixed seed gives the same paths on every run.
    std::mt19937 random(7);
    for (int i = 0; i < 300; ++i) {
        // 600 distinct paths, half under a routed pattern and half unmatched.
        hostile.push_back(closing(i % 2 == 0 ? "GET" : "BREW", "/n" + std::to_string(random())));
        hostile.push_back(closing("GET", "/tasks/key/k" + std::to_string(random())));
    }
    for (const auto& method :
         std::vector<std::string>{"get", "Get", "M-SEARCH", "PROPFIND", "X", std::string(200, 'M')}) {
        hostile.push_back(closing(method, "/tasks/key/x"));
        hostile.push_back(closing(method, "/elsewhere"));
    }
    // Refused statuses have their series shown from the start, so refusing these adds no series
    // either.
    hostile.push_back(closing("GET", "/" + std::string(60'000, 'p')));
    hostile.push_back(closing("GET", "/tasks/key/" + std::string(60'000, 'k')));
    hostile.push_back(closing("GET", "/tasks/key/%FF%FE%C3%28"));
    hostile.push_back(closing("GET", "/tasks/key/\xc3\x28\xff"));
    hostile.push_back(closing("GET", "/\xe2\x80\xae\xff/x"));
    hostile.push_back(closing("GET", "/tasks/%2e%2e/%2e%2e/health"));
    hostile.push_back(closing("GET", "http://elsewhere/tasks/key/x?q=\"}"));
    send_all(hostile);
    const double total = static_cast<double>(kinds.size() + hostile.size());
    const auto after = scrape_when([&](const Scrape& now) {
        return now.value("quorix_http_connections_accepted_total") == total &&
               now.value("quorix_http_connections_open") == 0;
    });
    // Makes sure every hostile connection was counted before the series are compared.
    ASSERT_EQ(after.value("quorix_http_connections_accepted_total"), total);
    std::vector<std::string> before_series;
    std::vector<std::string> after_series;
    for (const auto& [series, value] : before.samples) {
        before_series.push_back(series);
    }
    for (const auto& [series, value] : after.samples) {
        after_series.push_back(series);
    }
    // Scrape maps are ordered, so the name lists compare in order. The totals check then requires
    // strictly more than before + hostile − 1, i.e. at least one count per hostile request, either
    // as an answer or as a refusal.
    EXPECT_EQ(after_series, before_series);
    // And the requests were counted, in those series.
    EXPECT_GT(after.total("quorix_http_requests_total") + after.total("quorix_http_refused_requests_total"),
              before.total("quorix_http_requests_total") +
                  before.total("quorix_http_refused_requests_total") + static_cast<double>(hostile.size()) -
                  1);
}

// ------------------------------------------------------------------ the listener

TEST(ScrapeEndpoint, AnswersGetAndHeadOnMetricsOnly) {
    // Only the build info collector is added; its render is the exact body expected.
    auto registry = std::make_shared<Registry>();
    registry->add([](Exposition& out) { collect_build_info(out, "9.9"); });
    auto started = http::start_test_server(http::ServerSettings{}, scrape_endpoint(registry));
    ASSERT_TRUE(started.server != nullptr);
    // Rendered once; the build info does not change, so every GET and HEAD must match this text
    // and its length.
    const std::string exposition = registry->render();
    struct Case {
        std::string method;
        std::string target;
        int status;
        std::optional<std::string> allow;
    };
    // The query string does not affect the match, but a trailing slash makes another path. Other
    // methods on /metrics get 405 with allow GET,HEAD, and any other path gets 404.
    const std::vector<Case> cases = {
        {"GET", "/metrics", 200, std::nullopt},
        {"HEAD", "/metrics", 200, std::nullopt},
        {"GET", "/metrics?x=1", 200, std::nullopt},
        {"POST", "/metrics", 405, "GET,HEAD"},
        {"OPTIONS", "/metrics", 405, "GET,HEAD"},
        {"DELETE", "/metrics", 405, "GET,HEAD"},
        {"GET", "/", 404, std::nullopt},
        {"GET", "/health", 404, std::nullopt},
        {"GET", "/metrics/", 404, std::nullopt},
        {"POST", "/tasks", 404, std::nullopt},
    };
    Client client(started.port);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        ASSERT_TRUE(client.send(api_request(c.method, c.target, {}, std::nullopt)));
        // All cases share one connection, so each answer must end where the next begins.
        const auto answer = client.read_answer(5s, c.method == "HEAD");
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->header("allow"), c.allow);
        if (c.status == 200) {
            EXPECT_EQ(answer->header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
            // HEAD gives the same content-length as GET, but with an empty body.
            EXPECT_EQ(answer->header("content-length"), std::to_string(exposition.size()));
            EXPECT_EQ(answer->body, c.method == "HEAD" ? "" : exposition);
        } else {
            // Error answers come with no content type and no body.
            EXPECT_EQ(answer->header("content-type"), std::nullopt);
            EXPECT_EQ(answer->body, "");
        }
    }
}

} // namespace
} // namespace quorix::metrics
