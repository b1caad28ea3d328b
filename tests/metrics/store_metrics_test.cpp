// The store's metrics. In front of a scripted store: every call lands in its
// operation and outcome, every kind of the store's error an outcome of its
// own; the waits reported during a call, on its thread, are its wait and the
// rest of its time its own, and a request's wait for a blocking thread the
// wait of its first call. On the real stores: a call that waits for
// SQLite's held lock, or for PostgreSQL's only pooled connection, shows that
// wait in the histogram, while a call that waits for a row lock inside the
// database shows it as its own time.

#include "metrics/store_metrics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <cli_common/models/task_type.hpp>

#include "db/init_db.hpp"
#include "db/pg_store.hpp"
#include "db/sqlite.hpp"
#include "db/sqlite_store.hpp"
#include "exposition_reader.hpp"
#include "handlers/app.hpp"
#include "metrics/counted_store.hpp"
#include "postgres_cluster.hpp"

namespace quorix::metrics {
namespace {

using namespace std::chrono_literals;
using quorix::testing::PgSession;
using quorix::testing::PostgresCluster;
using quorix::testing::read_exposition;
using quorix::testing::Scrape;

const cli_common::models::TaskType abort_data = cli_common::models::AbortTask{.key_to_abort = "x"};

db::TaskFields fields(std::string_view key) {
    return db::TaskFields{.name = "n",
                          .description = std::nullopt,
                          .role = cli_common::models::Role::ROOT,
                          .key = key,
                          .address = "0xa",
                          .hash = "0xh",
                          .active = true,
                          .min_approvals = 1,
                          .data = abort_data};
}

Scrape scrape(const StoreMetrics& metrics) {
    std::string text;
    Exposition out(text);
    metrics.collect(out);
    return read_exposition(text);
}

// A series of the store's metrics: `name` with its labels as written.
std::string series(std::string_view name, StoreKind store, std::string_view operation,
                   std::optional<std::string_view> outcome = std::nullopt,
                   std::optional<std::string_view> le = {}) {
    std::string text = std::string(name) + "{store=\"" +
                       std::string(store_labels[static_cast<std::size_t>(store)]) + "\",operation=\"" +
                       std::string(operation) + "\"";
    if (outcome) {
        text += ",outcome=\"" + std::string(*outcome) + "\"";
    }
    if (le) {
        text += ",le=\"" + std::string(*le) + "\"";
    }
    return text + "}";
}

std::string wait_bucket(StoreKind store, std::string_view operation, std::string_view le) {
    return series("quorix_store_wait_seconds_bucket", store, operation, std::nullopt, le);
}

// ------------------------------------------------------------------ a scripted store

// Answers every call with `error` when set, else found (`found` for the
// operations that may find nothing), after running `inside` with the
// operation's name: the test's stand-in for what the store does meanwhile.
class ScriptedStore final : public db::TaskStore {
public:
    std::optional<db::StoreError> error;
    bool found = true;
    std::function<void(std::string_view operation)> inside = [](std::string_view) {};

    db::StoreResult<std::int64_t> create_task(const db::TaskFields&) override {
        return answer<std::int64_t>("create_task");
    }
    db::StoreResult<bool> update_task(std::int64_t, const db::TaskFields&) override {
        return answer<bool>("update_task");
    }
    db::StoreResult<bool> delete_task(std::int64_t) override { return answer<bool>("delete_task"); }
    db::StoreResult<bool> deactivate_task(std::int64_t) override { return answer<bool>("deactivate_task"); }
    db::StoreResult<void> get_all_tasks(std::optional<bool>, const db::TextSink&) override {
        return answer<void>("get_all_tasks");
    }
    db::StoreResult<bool> get_task_by_id(std::int64_t, std::string&) override {
        return answer<bool>("get_task_by_id");
    }
    db::StoreResult<bool> get_task_by_key(std::string_view, std::string&) override {
        return answer<bool>("get_task_by_key");
    }
    db::StoreResult<void> get_tasks_by_role(cli_common::models::Role, std::optional<bool>,
                                            const db::TextSink&) override {
        return answer<void>("get_tasks_by_role");
    }

private:
    template <typename T> db::StoreResult<T> answer(std::string_view operation) {
        inside(operation);
        if (error) {
            return tl::unexpected(*error);
        }
        if constexpr (std::is_same_v<T, bool>) {
            return found;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return 1;
        } else {
            return {};
        }
    }
};

// Each operation of the interface, called once, by its label.
const std::vector<std::pair<std::string_view, std::function<void(db::TaskStore&)>>> every_operation = {
    {"create_task", [](db::TaskStore& s) { (void)s.create_task(fields("k")); }},
    {"update_task", [](db::TaskStore& s) { (void)s.update_task(1, fields("k")); }},
    {"delete_task", [](db::TaskStore& s) { (void)s.delete_task(1); }},
    {"deactivate_task", [](db::TaskStore& s) { (void)s.deactivate_task(1); }},
    {"get_all_tasks", [](db::TaskStore& s) { (void)s.get_all_tasks(std::nullopt, [](std::string_view) {}); }},
    {"get_task_by_id",
     [](db::TaskStore& s) {
         std::string out;
         (void)s.get_task_by_id(1, out);
     }},
    {"get_task_by_key",
     [](db::TaskStore& s) {
         std::string out;
         (void)s.get_task_by_key("k", out);
     }},
    {"get_tasks_by_role",
     [](db::TaskStore& s) {
         (void)s.get_tasks_by_role(cli_common::models::Role::ROOT, true, [](std::string_view) {});
     }},
};

TEST(StoreMetricsCounts, EachCallLandsInItsOperationAndOutcome) {
    constexpr auto store = StoreKind::postgresql;
    auto metrics = std::make_shared<StoreMetrics>(store);
    auto scripted = std::make_shared<ScriptedStore>();
    const auto counted = counted_store(scripted, metrics);

    // Nothing called yet: the families, without a series.
    const auto empty = scrape(*metrics);
    EXPECT_TRUE(empty.samples.empty());
    EXPECT_EQ(empty.families,
              (std::vector<std::string>{"quorix_store_operations_total", "quorix_store_wait_seconds",
                                        "quorix_store_operation_duration_seconds"}));

    ASSERT_EQ(every_operation.size(), store_operation_labels.size());
    std::map<std::string, double> expected;
    std::map<std::string_view, double> calls;
    const auto called = [&](std::string_view operation, std::string_view outcome) {
        for (const auto every_outcome : store_outcome_labels) {
            expected[series("quorix_store_operations_total", store, operation, every_outcome)] += 0;
        }
        expected[series("quorix_store_operations_total", store, operation, outcome)] += 1;
        calls[operation] += 1;
    };
    const std::set<std::string_view> may_find_nothing = {"update_task", "delete_task", "deactivate_task",
                                                         "get_task_by_id", "get_task_by_key"};
    for (const bool found : {true, false}) {
        scripted->found = found;
        for (const auto& [operation, call] : every_operation) {
            call(*counted);
            called(operation, found || may_find_nothing.count(operation) == 0 ? "ok" : "not_found");
        }
    }
    // One error of every kind, on the operations in turn.
    const std::vector<db::StoreError> errors = {
        db::SqliteFailure{5, 5, "database is locked"}, db::SqlInput{1, 1, "syntax error", "SELEC", 0},
        db::InvalidColumnType{3, "role", "Real"},      db::IntegralOutOfRange{9, 300},
        db::ConversionFailure{10, "unknown variant"},  db::PostgresFailure{"23P01", "conflicting key value"},
        db::PostgresUnavailable{"cannot connect"},
    };
    ASSERT_EQ(errors.size(), store_outcome_labels.size() - first_error_outcome);
    for (std::size_t i = 0; i < errors.size(); ++i) {
        scripted->error = errors[i];
        const auto& [operation, call] = every_operation[i % every_operation.size()];
        call(*counted);
        EXPECT_EQ(store_outcome_labels[first_error_outcome + i], errors[i].kind_name());
        called(operation, errors[i].kind_name());
    }
    for (const auto& [operation, count] : calls) {
        expected[series("quorix_store_wait_seconds_count", store, operation)] = count;
        expected[series("quorix_store_operation_duration_seconds_count", store, operation)] = count;
    }

    const auto s = scrape(*metrics);
    std::map<std::string, double> shown;
    for (const auto& [name, value] : s.samples) {
        if (name.find("_bucket{") == std::string::npos && name.find("_sum{") == std::string::npos) {
            shown[name] = value;
        }
    }
    EXPECT_EQ(shown, expected);
}

TEST(StoreMetricsTimes, TheWaitsReportedDuringACallAreItsWaitTheRestItsOwnTime) {
    constexpr auto store = StoreKind::sqlite;
    auto metrics = std::make_shared<StoreMetrics>(store);
    auto scripted = std::make_shared<ScriptedStore>();
    const auto counted = counted_store(scripted, metrics);
    std::string out;

    // Two waits (as PostgreSQL's read tried again), longer than the call
    // really took: its own time is none.
    scripted->inside = [&](std::string_view) {
        std::this_thread::sleep_for(20ms);
        metrics->waited(2s);
        metrics->waited(3s);
    };
    (void)counted->get_task_by_id(1, out);
    // A call that waits for nothing and takes its time.
    scripted->inside = [](std::string_view) { std::this_thread::sleep_for(20ms); };
    (void)counted->get_task_by_id(1, out);
    // A wait outside any call counts nowhere.
    metrics->waited(1s);

    const auto s = scrape(*metrics);
    const auto value = [&](std::string_view name) { return s.value(series(name, store, "get_task_by_id")); };
    EXPECT_EQ(value("quorix_store_wait_seconds_count"), 2);
    EXPECT_EQ(value("quorix_store_wait_seconds_sum"), 5);
    EXPECT_EQ(s.value(wait_bucket(store, "get_task_by_id", "0.000025")), 1);
    EXPECT_EQ(s.value(wait_bucket(store, "get_task_by_id", "2.5")), 1);
    EXPECT_EQ(s.value(wait_bucket(store, "get_task_by_id", "5")), 2);
    const auto own = [&](std::string_view le) {
        return s.value(series("quorix_store_operation_duration_seconds_bucket", store, "get_task_by_id",
                              std::nullopt, le));
    };
    EXPECT_EQ(own("0.000025"), 1);
    EXPECT_EQ(own("0.01"), 1);
    EXPECT_EQ(own("+Inf"), 2);
    EXPECT_GE(value("quorix_store_operation_duration_seconds_sum"), 0.02);
}

// Two calls at once on two threads: each wait goes to the call of the thread
// that reported it.
TEST(StoreMetricsTimes, EachThreadsWaitGoesToItsOwnCall) {
    constexpr auto store = StoreKind::sqlite;
    auto metrics = std::make_shared<StoreMetrics>(store);
    auto scripted = std::make_shared<ScriptedStore>();
    const auto counted = counted_store(scripted, metrics);
    std::barrier both_inside(2);
    scripted->inside = [&](std::string_view operation) {
        both_inside.arrive_and_wait();
        metrics->waited(operation == "delete_task" ? 1s : 2s);
        both_inside.arrive_and_wait();
    };
    std::thread deleting([&] { (void)counted->delete_task(1); });
    std::thread deactivating([&] { (void)counted->deactivate_task(1); });
    deleting.join();
    deactivating.join();
    const auto s = scrape(*metrics);
    EXPECT_EQ(s.value(series("quorix_store_wait_seconds_sum", store, "delete_task")), 1);
    EXPECT_EQ(s.value(series("quorix_store_wait_seconds_sum", store, "deactivate_task")), 2);
}

// A request that waited for a blocking thread (PostgreSQL's, one per pooled
// connection) waited for the store: the application tells the wait, and its
// first call counts it; a call after it, or one of a later request, does not.
TEST(StoreMetricsTimes, ARequestsWaitForABlockingThreadIsTheWaitOfItsFirstCall) {
    constexpr auto store = StoreKind::postgresql;
    auto metrics = std::make_shared<StoreMetrics>(store);
    const auto app = create_app(counted_store(std::make_shared<ScriptedStore>(), metrics), metrics);
    const std::string creation = R"({"name":"n","role":"ROOT","key":"k","address":"0xa","hash":"0xh",)"
                                 R"("data":"{\"AbortTask\":{\"key_to_abort\":\"x\"}}"})";
    struct Sent {
        std::string_view method;
        std::string_view target;
        std::chrono::steady_clock::duration queued;
    };
    // The creation reads its task back; the refused id makes no call.
    for (const auto& sent : {Sent{"POST", "/tasks", 3s}, Sent{"GET", "/tasks/1", 0s},
                             Sent{"GET", "/tasks/x", 1s}, Sent{"GET", "/tasks/1", 0s}}) {
        http::Request request{sent.method, sent.target, "application/json",
                              sent.method == "POST" ? std::string_view(creation) : std::string_view()};
        request.queued = sent.queued;
        (void)app(request);
    }
    const auto s = scrape(*metrics);
    EXPECT_EQ(s.value(series("quorix_store_wait_seconds_count", store, "create_task")), 1);
    EXPECT_EQ(s.value(series("quorix_store_wait_seconds_sum", store, "create_task")), 3);
    EXPECT_EQ(s.value(series("quorix_store_wait_seconds_count", store, "get_task_by_id")), 3);
    EXPECT_EQ(s.value(series("quorix_store_wait_seconds_sum", store, "get_task_by_id")), 0);
}

// ------------------------------------------------------------------ the real stores

// How long a test holds the store once the call that is to wait for it has
// begun.
constexpr auto hold = 400ms;

TEST(StoreWaits, AHeldSqliteLockShowsInTheWaitHistogram) {
    constexpr auto store = StoreKind::sqlite;
    auto connection = db::init_test_db();
    ASSERT_TRUE(connection.has_value());
    auto metrics = std::make_shared<StoreMetrics>(store);
    const auto counted = counted_store(db::sqlite_store(*connection, metrics), metrics);
    ASSERT_TRUE(counted->create_task(fields("k1")).has_value());

    std::atomic<bool> calling = false;
    std::thread reader;
    db::StoreResult<bool> found = false;
    {
        // What another request holds while its statement runs.
        const auto held = (*connection)->lock();
        reader = std::thread([&] {
            calling = true;
            std::string out;
            found = counted->get_task_by_id(1, out);
        });
        while (!calling) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(hold);
    }
    reader.join();
    EXPECT_EQ(found, true);

    const auto s = scrape(*metrics);
    // The create found the lock free: no wait at all.
    EXPECT_EQ(s.value(wait_bucket(store, "create_task", "0.000025")), 1);
    EXPECT_EQ(s.value(series("quorix_store_wait_seconds_sum", store, "create_task")), 0);
    // The read waited about as long as the lock was held, and took little
    // time of its own.
    EXPECT_EQ(s.value(series("quorix_store_wait_seconds_count", store, "get_task_by_id")), 1);
    EXPECT_EQ(s.value(wait_bucket(store, "get_task_by_id", "0.1")), 0);
    const double waited = s.value(series("quorix_store_wait_seconds_sum", store, "get_task_by_id"));
    EXPECT_GE(waited, 0.2);
    EXPECT_LT(s.value(series("quorix_store_operation_duration_seconds_sum", store, "get_task_by_id")),
              waited);
}

// With one pooled connection, a delete that waits for a row held by another
// session keeps it: the delete's wait is its own time, and a read meanwhile
// waits for the connection.
TEST(StoreWaitsOnPostgres, ACallWaitsForTheOnlyPooledConnection) {
    constexpr auto store = StoreKind::postgresql;
    auto& cluster = PostgresCluster::shared();
    const std::string url = cluster.url(cluster.create_database());
    auto metrics = std::make_shared<StoreMetrics>(store);
    auto opened =
        db::open_postgres_store(url + " quorix_pool_size=1 quorix_query_timeout_ms=10000", 4, metrics);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    const auto counted = counted_store(opened->store, metrics);
    ASSERT_TRUE(counted->create_task(fields("k1")).has_value());

    std::optional<PgSession> row_lock;
    row_lock.emplace(url);
    row_lock->exec("BEGIN; SELECT id FROM tasks WHERE id = 1 FOR UPDATE");
    db::StoreResult<bool> deleted = false;
    std::thread deleting([&] { deleted = counted->delete_task(1); });
    PgSession watcher(url);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (watcher.query_int("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'") == 0 &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    std::atomic<bool> calling = false;
    db::StoreResult<bool> found = false;
    std::thread reader([&] {
        calling = true;
        std::string out;
        found = counted->get_task_by_id(1, out);
    });
    while (!calling) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(hold);
    row_lock.reset(); // the session ends, its transaction rolled back
    deleting.join();
    reader.join();
    EXPECT_EQ(deleted, true);
    EXPECT_EQ(found, false); // read after the delete, on the one connection

    const auto s = scrape(*metrics);
    const auto sum = [&](std::string_view name, std::string_view operation) {
        return s.value(series(name, store, operation));
    };
    EXPECT_EQ(s.value(wait_bucket(store, "delete_task", "0.1")), 1);
    EXPECT_GE(sum("quorix_store_operation_duration_seconds_sum", "delete_task"), 0.2);
    EXPECT_EQ(s.value(wait_bucket(store, "get_task_by_id", "0.1")), 0);
    EXPECT_GE(sum("quorix_store_wait_seconds_sum", "get_task_by_id"), 0.2);
    EXPECT_EQ(s.value(series("quorix_store_operations_total", store, "get_task_by_id", "not_found")), 1);
}

} // namespace
} // namespace quorix::metrics
