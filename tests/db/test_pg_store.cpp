// What only the PostgreSQL store has: its URL (the server's settings taken
// out, the password found and masked), its schema and how it is made, the
// failures of opening it, the texts only it refuses, the ids' 64-bit range,
// and its connections: a pool that outlives a database restart, deadlines
// that bound every wait, and a read retried on a fresh connection; the
// calls with the statements sent unnamed and prepared once per connection.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "db/pg_hosts.hpp"
#include "db/pg_pool.hpp"
#include "db/pg_store.hpp"
#include "db/pg_url.hpp"
#include "postgres_cluster.hpp"
#include "test_support.hpp"

namespace quorix::db {
namespace {

using namespace std::chrono_literals;
using cli_common::models::Role;
using cli_common::models::TaskType;
using quorix::testing::ClusterBack;
using quorix::testing::PgSession;
using quorix::testing::PostgresCluster;
using testing::Rows;
namespace models = cli_common::models;

const TaskType abort_data = models::AbortTask{.key_to_abort = "x"};

TaskFields fields(std::string_view key, std::string_view name = "n") {
    return TaskFields{.name = name,
                      .description = std::nullopt,
                      .role = Role::ROOT,
                      .key = key,
                      .address = "0xa",
                      .hash = "0xh",
                      .active = true,
                      .min_approvals = 1,
                      .data = abort_data};
}

// ---------------------------------------------------------------- the URL

TEST(PgUrl, TakesOutTheServersSettingsAndMasksThePassword) {
    struct Case {
        std::string url;
        std::string conninfo; // what libpq gets
        std::string shown;
        std::optional<std::size_t> pool_size;
        std::optional<std::chrono::milliseconds> query_timeout;
        bool connect_timeout = false;
        bool prepared_statements = false;
    };
    const std::vector<Case> cases = {
        {"postgresql://db.example/tasks", "postgresql://db.example/tasks", "postgresql://db.example/tasks"},
        {"postgresql://app:s%40cret@h1:5432,h2:5433/tasks?target_session_attrs=read-write&quorix_pool_size=8",
         "postgresql://app:s%40cret@h1:5432,h2:5433/tasks?target_session_attrs=read-write",
         "postgresql://app:********@h1:5432,h2:5433/tasks?target_session_attrs=read-write&quorix_pool_size=8",
         8},
        {"postgres://app@h/tasks?quorix_query_timeout_ms=250&password=pw&connect_timeout=3",
         "postgres://app@h/tasks?password=pw&connect_timeout=3",
         "postgres://app@h/tasks?quorix_query_timeout_ms=250&password=********&connect_timeout=3",
         std::nullopt, 250ms, true},
        {"postgresql://h/tasks?quorix_pool_size=2&quorix_query_timeout_ms=100", "postgresql://h/tasks",
         "postgresql://h/tasks?quorix_pool_size=2&quorix_query_timeout_ms=100", 2, 100ms},
        {"host=h dbname=tasks password='a b\\'c' quorix_pool_size = 3",
         "host=h dbname=tasks password='a b\\'c'",
         "host=h dbname=tasks password=******** quorix_pool_size = 3", 3},
        {"quorix_query_timeout_ms=9 host=/run/postgresql connect_timeout=2",
         "host=/run/postgresql connect_timeout=2",
         "quorix_query_timeout_ms=9 host=/run/postgresql connect_timeout=2", std::nullopt, 9ms, true},
        {"postgresql://app:pw@h/tasks?quorix_prepared_statements=on&sslmode=disable",
         "postgresql://app:pw@h/tasks?sslmode=disable",
         "postgresql://app:********@h/tasks?quorix_prepared_statements=on&sslmode=disable", std::nullopt,
         std::nullopt, false, true},
        {"host=h quorix_prepared_statements=off password=pw quorix_pool_size=4", "host=h password=pw",
         "host=h quorix_prepared_statements=off password=******** quorix_pool_size=4", 4, std::nullopt, false,
         false},
        {"tasks", "tasks", "tasks"}, // a database name alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto url = parse_pg_url(c.url);
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->conninfo, c.conninfo);
        EXPECT_EQ(url->shown, c.shown);
        EXPECT_EQ(url->pool_size, c.pool_size);
        EXPECT_EQ(url->query_timeout, c.query_timeout);
        EXPECT_EQ(url->connect_timeout, c.connect_timeout);
        EXPECT_EQ(url->prepared_statements, c.prepared_statements);
    }
}

TEST(PgUrl, RedactsThePasswordAsWrittenAndAsDecoded) {
    const auto uri = parse_pg_url("postgresql://app:p%40ss-word@h/tasks");
    ASSERT_TRUE(uri);
    EXPECT_EQ(uri->redactor.apply("a p@ss-word and p%40ss-word"), "a ******** and ********");
    const auto keywords = parse_pg_url(R"(password='it\'s-secret' host=h)");
    ASSERT_TRUE(keywords);
    EXPECT_EQ(keywords->redactor.apply("it's-secret, 'it\\'s-secret'"), "********, ********");
}

TEST(PgUrl, RefusesBadValuesOfTheServersSettings) {
    for (const std::string url :
         {"postgresql://h/db?quorix_pool_size=0", "postgresql://h/db?quorix_pool_size=x",
          "postgresql://u:topsecret@h/db?quorix_pool_size=1001", "host=h quorix_query_timeout_ms=-5",
          "host=h quorix_query_timeout_ms=", "postgresql://h/db?quorix_pool=3",
          "host=h quorix_prepared_statements=ON", "host=h quorix_prepared_statements=true",
          "postgresql://h/db?quorix_prepared_statements="}) {
        SCOPED_TRACE(url);
        const auto parsed = parse_pg_url(url);
        ASSERT_FALSE(parsed);
        EXPECT_NE(parsed.error().find("quorix_"), std::string::npos) << parsed.error();
        EXPECT_EQ(parsed.error().find("topsecret"), std::string::npos) << parsed.error();
    }
    const auto masked = parse_pg_url("postgresql://u:topsecret@h/db?quorix_prepared_statements=topsecret");
    ASSERT_FALSE(masked);
    EXPECT_EQ(masked.error(), "invalid value '********' for quorix_prepared_statements: expected on or off");
    const auto unknown = parse_pg_url("host=h quorix_prepared=on");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "unknown setting 'quorix_prepared' (known: quorix_pool_size, "
                               "quorix_query_timeout_ms, quorix_prepared_statements)");
}

// ---------------------------------------------------------------- the servers listed

TEST(PgHosts, ListsTheServersStartingAtAnyOfThem) {
    using Overrides = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string conninfo;
        std::size_t count;
        std::size_t first;
        Overrides overrides; // what starting at `first` gives libpq
        std::string host;    // a server as libpq reports it,
        std::string port;
        std::size_t index; // and its number
    };
    const std::vector<Case> cases = {
        {"postgresql://h1:5432,h2:5433/db?target_session_attrs=read-write",
         2,
         1,
         {{"host", "h2,h1"}, {"port", "5433,5432"}},
         "h2",
         "5433",
         1},
        {"postgresql://h1:5432,h2:5433/db", 2, 2, {}, "h1", "5432", 0}, // past the end: from the first
        {"postgresql://h1,h2:5433/db", 2, 1, {{"host", "h2,h1"}, {"port", "5433,"}}, "h1", "5432", 0},
        {"host=a,b,c port=7 dbname=d", 3, 2, {{"host", "c,a,b"}}, "b", "7", 1},
        {"host=a,b hostaddr=10.0.0.1,10.0.0.2 port=1,2",
         2,
         1,
         {{"host", "b,a"}, {"hostaddr", "10.0.0.2,10.0.0.1"}, {"port", "2,1"}},
         "b",
         "2",
         1},
        {"hostaddr=10.0.0.1,10.0.0.2", 2, 1, {{"hostaddr", "10.0.0.2,10.0.0.1"}}, "10.0.0.2", "5432", 1},
        {"postgresql://db.example/tasks", 1, 1, {}, "db.example", "5432", 0},
        {"host=a,b", 2, 0, {}, "elsewhere", "5432", 0}, // no match: the first
        {"tasks", 1, 1, {}, "", "", 0},                 // not for libpq: its error comes on connecting
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conninfo);
        const PgHosts hosts = PgHosts::of(c.conninfo);
        EXPECT_EQ(hosts.count(), c.count);
        Overrides overrides;
        for (const auto& [keyword, value] : hosts.starting_at(c.first)) {
            overrides.emplace_back(keyword, value);
        }
        EXPECT_EQ(overrides, c.overrides);
        EXPECT_EQ(hosts.index_of(c.host, c.port), c.index);
    }
}

// ---------------------------------------------------------------- the cluster

class PostgresStore : public ::testing::Test {
protected:
    PostgresStore()
        : cluster(PostgresCluster::shared()), database(cluster.create_database()),
          url(cluster.url(database)) {}

    // The store on this test's database, with more of the URL's keywords.
    SharedStore open(const std::string& settings = {}, std::size_t pool_size = 2) {
        auto opened = open_postgres_store(url + " " + settings, pool_size);
        EXPECT_TRUE(opened) << opened.error().to_string();
        return opened ? opened->store : nullptr;
    }

    PostgresCluster& cluster;
    std::string database;
    std::string url;
};

TEST_F(PostgresStore, CreatesTheTableAndItsIndexesOnceAndKeepsRows) {
    {
        auto store = open();
        ASSERT_NE(store, nullptr);
        ASSERT_TRUE(store->create_task(fields("kept")));
    }
    PgSession session(url);
    EXPECT_EQ(
        session.query("SELECT column_name, data_type, is_nullable, column_default, is_identity "
                      "FROM information_schema.columns WHERE table_name = 'tasks' ORDER BY ordinal_position"),
        (Rows{{"id", "bigint", "NO", "NULL", "YES"},
              {"name", "text", "NO", "NULL", "NO"},
              {"description", "text", "YES", "NULL", "NO"},
              {"role", "text", "NO", "NULL", "NO"},
              {"key", "text", "NO", "NULL", "NO"},
              {"address", "text", "NO", "NULL", "NO"},
              {"hash", "text", "NO", "NULL", "NO"},
              {"active", "boolean", "NO", "true", "NO"},
              {"created_at", "bigint", "NO", "NULL", "NO"},
              {"min_approvals", "integer", "NO", "1", "NO"},
              {"typename", "text", "NO", "NULL", "NO"},
              {"json_data", "text", "NO", "NULL", "NO"}}));
    EXPECT_EQ(session.query(
                  "SELECT indexname, indexdef FROM pg_indexes WHERE tablename = 'tasks' ORDER BY indexname"),
              (Rows{{"idx_key", "CREATE INDEX idx_key ON public.tasks USING hash (key)"},
                    {"idx_role", "CREATE INDEX idx_role ON public.tasks USING btree (role)"},
                    {"idx_typename", "CREATE INDEX idx_typename ON public.tasks USING btree (typename)"},
                    {"tasks_pkey", "CREATE UNIQUE INDEX tasks_pkey ON public.tasks USING btree (id)"}}));
    EXPECT_EQ(session.query("SELECT contype FROM pg_constraint WHERE conname = 'idx_key'"), (Rows{{"x"}}));
    const Rows catalog =
        session.query("SELECT oid, relname FROM pg_class WHERE relname LIKE '%tasks%' ORDER BY oid");

    // Opened again: nothing is made anew and the row is there.
    auto again = open();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(session.query("SELECT oid, relname FROM pg_class WHERE relname LIKE '%tasks%' ORDER BY oid"),
              catalog);
    EXPECT_EQ(session.query("SELECT id, key FROM tasks"), (Rows{{"1", "kept"}}));
}

TEST_F(PostgresStore, KeepsAnExistingTableOfAnotherLayoutAndAddsTheMissingIndexes) {
    PgSession session(url);
    session.exec("CREATE TABLE tasks (id BIGINT PRIMARY KEY, role TEXT, key TEXT, typename TEXT, extra TEXT);"
                 "INSERT INTO tasks VALUES (1, 'ROOT', 'k', 't', 'x')");
    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(session.query("SELECT role, key, typename, extra FROM tasks"), (Rows{{"ROOT", "k", "t", "x"}}));
    EXPECT_EQ(session.query("SELECT indexname FROM pg_indexes WHERE tablename = 'tasks' ORDER BY indexname"),
              (Rows{{"idx_role"}, {"idx_typename"}, {"tasks_pkey"}}));
}

// The existence check comes first: a role that may not create tables starts
// on a database where they exist.
TEST_F(PostgresStore, StartsWithoutTheRightToCreateWhenTheSchemaExists) {
    ASSERT_NE(open(), nullptr);
    PgSession session(url);
    session.exec(
        "DROP ROLE IF EXISTS " + database + "_user; CREATE ROLE " + database +
        "_user LOGIN; REVOKE CREATE ON SCHEMA public FROM PUBLIC; GRANT SELECT, INSERT, UPDATE, DELETE "
        "ON tasks TO " +
        database + "_user; GRANT USAGE ON SEQUENCE tasks_id_seq TO " + database + "_user");
    auto limited = open_postgres_store(url + " user=" + database + "_user", 2);
    ASSERT_TRUE(limited) << limited.error().to_string();
    EXPECT_TRUE(limited->store->create_task(fields("by-limited")));
    session.exec("DROP TABLE tasks");
    const auto refused = open_postgres_store(url + " user=" + database + "_user", 2);
    ASSERT_FALSE(refused);
    const auto* failure = refused.error().as<PostgresFailure>();
    ASSERT_NE(failure, nullptr) << refused.error().to_string();
    EXPECT_EQ(failure->sqlstate, "42501"); // insufficient_privilege
}

// Servers starting at once against an empty database take turns at the
// schema under the advisory lock.
TEST_F(PostgresStore, StoresOpenedAtOnceOnAnEmptyDatabaseAllStart) {
    constexpr int count = 6;
    std::vector<std::thread> threads;
    std::atomic<int> opened{0};
    std::vector<std::string> errors(count);
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            auto store = open_postgres_store(url, 1);
            if (store) {
                ++opened;
            } else {
                errors[static_cast<std::size_t>(i)] = store.error().to_string();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(opened.load(), count) << errors[0] << errors[1];
    EXPECT_EQ(PgSession(url).query_int("SELECT count(*) FROM pg_indexes WHERE tablename = 'tasks'"), 4);
}

struct OpenFailure {
    const char* what;
    std::function<std::string(PostgresCluster&, const std::string& database)> url;
    std::string message; // a part of the error's text
    std::string secret;  // never in it
};

void PrintTo(const OpenFailure& failure, std::ostream* out) {
    *out << failure.what;
}

class PostgresOpenFailure : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(PostgresOpenFailure, IsAnErrorThatNeverShowsThePassword) {
    auto& cluster = PostgresCluster::shared();
    const std::string url = GetParam().url(cluster, cluster.create_database());
    const auto opened = open_postgres_store(url, 1);
    ASSERT_FALSE(opened);
    const std::string text = opened.error().to_string();
    EXPECT_NE(text.find(GetParam().message), std::string::npos) << text;
    if (!GetParam().secret.empty()) {
        EXPECT_EQ(text.find(GetParam().secret), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, PostgresOpenFailure,
    ::testing::Values(
        OpenFailure{"wrong_password",
                    [](PostgresCluster& c, const std::string& db) { return c.tcp_url(db, "Wr0ng-Pa55"); },
                    "password authentication failed for user \"quorix\"", "Wr0ng-Pa55"},
        OpenFailure{"nothing_listens",
                    [](PostgresCluster&, const std::string& db) {
                        return "postgresql://quorix:Hidden-1@127.0.0.1:1/" + db;
                    },
                    "Connection refused", "Hidden-1"},
        OpenFailure{
            "uri_that_libpq_quotes",
            [](PostgresCluster&, const std::string& db) { return "postgresql://quorix:Hidden-2@[::1/" + db; },
            "IPv6", "Hidden-2"},
        OpenFailure{"missing_database",
                    [](PostgresCluster& c, const std::string&) { return c.tcp_url("no_such_database"); },
                    "database \"no_such_database\" does not exist", quorix::testing::test_password},
        OpenFailure{"latin1_database",
                    [](PostgresCluster& c, const std::string& db) {
                        PgSession(c.url(db)).exec("CREATE DATABASE " + db +
                                                  "_latin1 ENCODING 'LATIN1' "
                                                  "LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0");
                        return c.url(db + "_latin1");
                    },
                    "the database's encoding is LATIN1; tasks need UTF8", ""},
        OpenFailure{
            "bad_setting",
            [](PostgresCluster& c, const std::string& db) { return c.tcp_url(db) + "?quorix_pool_size=0"; },
            "invalid value '0' for quorix_pool_size", quorix::testing::test_password}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

// The store's calls with its statements sent unnamed and prepared once per
// connection: the settings given to open() come after the parameter.
class PostgresStoreCalls : public PostgresStore, public ::testing::WithParamInterface<const char*> {
protected:
    SharedStore open(const std::string& settings = {}, std::size_t pool_size = 2) {
        return PostgresStore::open(std::string(GetParam()) + " " + settings, pool_size);
    }
};

INSTANTIATE_TEST_SUITE_P(Statements, PostgresStoreCalls,
                         ::testing::Values("quorix_prepared_statements=off", "quorix_prepared_statements=on"),
                         [](const auto& param_info) {
                             return std::string(param_info.param).ends_with("=on") ? "prepared" : "unnamed";
                         });

// ---------------------------------------------------------------- what only PostgreSQL refuses or keeps

TEST_P(PostgresStoreCalls, KeysOfAnyLengthAreUniqueAndFound) {
    auto store = open();
    ASSERT_NE(store, nullptr);
    // Past what a b-tree entry holds, and not compressible.
    std::string long_key;
    for (std::uint64_t i = 0; long_key.size() < 100'000; ++i) {
        long_key += std::to_string(i * 2654435761U);
    }
    const auto id = store->create_task(fields(long_key));
    ASSERT_TRUE(id) << id.error().to_string();
    std::string json;
    ASSERT_TRUE(store->get_task_by_key(long_key, json).value_or(false));
    EXPECT_NE(json.find(long_key), std::string::npos);
    const auto again = store->create_task(fields(long_key));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().as<PostgresFailure>()->sqlstate, "23P01");
}

// PostgreSQL's texts cannot hold the character NUL, which SQLite keeps: such a
// write fails and stores nothing (the text is sent whole, never cut short).
TEST_P(PostgresStoreCalls, ATextWithANulIsRefusedAndNothingIsStored) {
    auto store = open();
    ASSERT_NE(store, nullptr);
    const std::string name("a\0b", 3);
    const auto created = store->create_task(fields("nul", name));
    ASSERT_FALSE(created);
    const auto* failure = created.error().as<PostgresFailure>();
    ASSERT_NE(failure, nullptr) << created.error().to_string();
    EXPECT_EQ(failure->sqlstate, "22021"); // character_not_in_repertoire
    EXPECT_EQ(PgSession(url).query_int("SELECT count(*) FROM tasks"), 0);
    EXPECT_TRUE(store->create_task(fields("after")));
}

TEST_P(PostgresStoreCalls, IdsUseTheWhole64BitRange) {
    auto store = open();
    ASSERT_NE(store, nullptr);
    PgSession session(url);
    for (const std::int64_t next : {std::int64_t{1} << 32, std::int64_t{1} << 53, INT64_MAX - 1}) {
        SCOPED_TRACE(next);
        session.exec("SELECT setval('tasks_id_seq', " + std::to_string(next - 1) + ")");
        const auto id = store->create_task(fields("k" + std::to_string(next)));
        ASSERT_TRUE(id) << id.error().to_string();
        EXPECT_EQ(*id, next);
        std::string json;
        ASSERT_TRUE(store->get_task_by_id(next, json).value_or(false));
        EXPECT_TRUE(json.starts_with("{\"id\":" + std::to_string(next) + ",")) << json;
    }
}

// ---------------------------------------------------------------- connections

// Holds the row with id 1 from a session of its own, so that the store's
// writes of it wait; reads do not.
struct RowLock {
    explicit RowLock(const std::string& url) : session(url) {
        session.exec("BEGIN; SELECT id FROM tasks WHERE id = 1 FOR UPDATE");
    }
    PgSession session;
};

TEST_P(PostgresStoreCalls, AWaitingCallEndsAtItsDeadlineAndHoldsNoOtherCall) {
    auto store = open("quorix_query_timeout_ms=1500", 2);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->create_task(fields("k1")));
    std::optional<RowLock> lock;
    lock.emplace(url);
    const auto started = std::chrono::steady_clock::now();
    StoreResult<bool> deleted = false;
    std::thread blocked([&] { deleted = store->delete_task(1); });
    // Meanwhile the other connection serves reads.
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 3; ++i) {
        std::string json;
        EXPECT_TRUE(store->get_task_by_id(1, json).value_or(false));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    blocked.join();
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(deleted);
    EXPECT_NE(deleted.error().as<PostgresUnavailable>(), nullptr) << deleted.error().to_string();
    EXPECT_GE(waited, 1500ms);
    EXPECT_LT(waited, 3s);

    // The server was asked to cancel the statement, so it does not take
    // effect once the row is free.
    PgSession watcher(url);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (
        watcher.query_int("SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'DELETE FROM tasks%' AND "
                          "state = 'active'") > 0 &&
        std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    lock.reset();
    std::string json;
    EXPECT_TRUE(store->get_task_by_id(1, json).value_or(false));
    // The connection that timed out was dropped; the next calls work.
    EXPECT_TRUE(store->delete_task(1).value_or(false));
}

TEST_F(PostgresStore, ACallWaitsForAFreeConnectionOnlyUntilItsDeadline) {
    ASSERT_NE(open(), nullptr); // the schema
    auto target = std::make_shared<const PgTarget>(PgTarget{url, Redactor(), true});
    PgPool pool(target, 1);
    auto held = pool.acquire(PgClock::now() + 1s);
    ASSERT_TRUE(held) << held.error().to_string();
    const auto started = PgClock::now();
    auto refused = pool.acquire(started + 300ms);
    const auto waited = PgClock::now() - started;
    ASSERT_FALSE(refused);
    const auto* unavailable = refused.error().as<PostgresUnavailable>();
    ASSERT_NE(unavailable, nullptr) << refused.error().to_string();
    EXPECT_EQ(unavailable->message, "all 1 connections stayed busy until the call's deadline");
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 2s);
    // Given back while another call waits: that call takes it.
    std::thread giver([&held] {
        std::this_thread::sleep_for(100ms);
        auto gone = std::move(*held);
    });
    auto taken = pool.acquire(PgClock::now() + 2s);
    giver.join();
    EXPECT_TRUE(taken) << taken.error().to_string();
}

// A server that takes TCP connections on the loopback address and never
// answers, as a machine that hangs: a connect to it waits out its timeout.
class SilentServer {
public:
    SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            throw std::runtime_error("no silent server");
        }
        port_ = ntohs(addr.sin_port);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    ~SilentServer() { ::close(fd_); }
    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

TEST_F(PostgresStore, ConnectsStartAtTheServerThatTookTheLastOne) {
    ASSERT_NE(open(), nullptr); // the schema
    const SilentServer gone;
    // As after a failover: the old primary first in the list, and no answer from it.
    const std::string listed = "postgresql://quorix:" + std::string(quorix::testing::test_password) +
                               "@127.0.0.1:" + std::to_string(gone.port()) +
                               ",127.0.0.1:" + std::to_string(cluster.port()) + "/" + database +
                               "?connect_timeout=2";
    auto target = std::make_shared<const PgTarget>(PgTarget{listed, Redactor(), false});
    PgPool pool(target, 3);
    const auto started = PgClock::now();
    auto first = pool.acquire(started + 20s);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_GE(PgClock::now() - started, 1500ms); // libpq's timer counts whole seconds
    EXPECT_EQ((*first)->host_index(), 1U);
    // The next connects (the connections opened are all held) go straight
    // to the server that answered.
    std::vector<PgPool::Lease> held;
    held.push_back(std::move(*first));
    for (int i = 0; i < 2; ++i) {
        auto next = pool.acquire(PgClock::now() + 1s);
        ASSERT_TRUE(next) << next.error().to_string();
        EXPECT_EQ((*next)->host_index(), 1U);
        held.push_back(std::move(*next));
    }
}

// Reads until one succeeds, for up to five seconds.
StoreResult<bool> read_until_back(TaskStore& store, std::int64_t id) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        std::string json;
        auto read = store.get_task_by_id(id, json);
        if (read || std::chrono::steady_clock::now() > deadline) {
            return read;
        }
        std::this_thread::sleep_for(50ms);
    }
}

TEST_P(PostgresStoreCalls, ADatabaseThatHangsCostsEachCallItsDeadlineAndNoMore) {
    auto store = open("quorix_query_timeout_ms=300", 2);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->create_task(fields("k1")));
    {
        const ClusterBack back(cluster);
        cluster.pause();
        // On the open connection, then waiting for a new one to be opened.
        for (int i = 0; i < 3; ++i) {
            const auto started = std::chrono::steady_clock::now();
            std::string json;
            const auto read = store->get_task_by_id(1, json);
            const auto waited = std::chrono::steady_clock::now() - started;
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().as<PostgresUnavailable>(), nullptr) << read.error().to_string();
            EXPECT_GE(waited, 300ms) << read.error().to_string();
            EXPECT_LT(waited, 2s);
        }
        const auto write = store->create_task(fields("k2"));
        ASSERT_FALSE(write);
        cluster.resume();
    }
    const auto read = read_until_back(*store, 1);
    EXPECT_TRUE(read.value_or(false)) << (read ? "" : read.error().to_string());
}

// A server that stops answering keeps its sockets open: the idle connections
// to it look usable. One call waiting out its deadline on it is enough; the
// others are closed rather than lent, each to cost a call its deadline.
TEST_F(PostgresStore, ACallThatGetsNoAnswerTakesTheIdleConnectionsToItsServerAlong) {
    ASSERT_NE(open(), nullptr); // the schema
    auto target = std::make_shared<const PgTarget>(PgTarget{url, Redactor(), true});
    PgPool pool(target, 3);
    {
        std::vector<PgPool::Lease> opened;
        for (int i = 0; i < 3; ++i) {
            auto lease = pool.acquire(PgClock::now() + 5s);
            ASSERT_TRUE(lease) << lease.error().to_string();
            opened.push_back(std::move(*lease));
        }
    }
    const ClusterBack back(cluster);
    cluster.pause();
    {
        auto lease = pool.acquire(PgClock::now() + 1s);
        ASSERT_TRUE(lease) << lease.error().to_string();
        const auto ran = (*lease)->run_batch("SELECT 1", PgClock::now() + 300ms);
        ASSERT_FALSE(ran);
    }
    const auto next = pool.acquire(PgClock::now() + 300ms);
    ASSERT_FALSE(next) << "an idle connection to the silent server was lent";
    const auto* unavailable = next.error().as<PostgresUnavailable>();
    ASSERT_NE(unavailable, nullptr) << next.error().to_string();
    EXPECT_EQ(unavailable->message, "no connection could be opened before the call's deadline");
    cluster.resume();
}

TEST_P(PostgresStoreCalls, ARestartOfTheDatabaseCostsNoCallAndAnOutageFailsCallsAtOnce) {
    auto store = open("quorix_query_timeout_ms=2000", 2);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->create_task(fields("k1")));
    std::string json;
    ASSERT_TRUE(store->get_task_by_id(1, json).value_or(false)); // the connections are open and idle
    {
        const ClusterBack back(cluster);
        cluster.stop();
        cluster.start();
    }
    // Connections the server closed while idle are not used: a write (never
    // retried) goes to a new one.
    const auto created = store->create_task(fields("k2"));
    EXPECT_TRUE(created) << created.error().to_string();
    json.clear();
    EXPECT_TRUE(store->get_task_by_id(1, json).value_or(false));

    {
        const ClusterBack back(cluster);
        cluster.stop();
        for (int i = 0; i < 5; ++i) {
            const auto started = std::chrono::steady_clock::now();
            const auto read = store->get_task_by_id(1, json);
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().as<PostgresUnavailable>(), nullptr) << read.error().to_string();
            EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        }
    }
    // Back after the reconnect delay, which is never longer than two seconds.
    const auto read = read_until_back(*store, 1);
    EXPECT_TRUE(read.value_or(false)) << (read ? "" : read.error().to_string());
}

// A result column whose type changes behind the store's back: a statement
// prepared before reads as an unnamed one does.
TEST_P(PostgresStoreCalls, AColumnWhoseTypeChangesBehindTheStoresBackReadsAsBefore) {
    auto store = open("", 1);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->create_task(fields("k1")));
    std::string before;
    ASSERT_TRUE(store->get_task_by_id(1, before).value_or(false));
    PgSession(url).exec("ALTER TABLE tasks ALTER COLUMN min_approvals TYPE BIGINT");
    for (int i = 0; i < 2; ++i) {
        std::string json;
        const auto read = store->get_task_by_id(1, json);
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_EQ(json, before);
    }
}

// A connection that the server ended while idle is replaced, and the new
// one starts with nothing prepared: a write (never tried again) that the
// ended one had prepared is prepared anew.
TEST_P(PostgresStoreCalls, AConnectionTheServerEndedIsReplacedAndPreparesItsStatementsAgain) {
    auto store = open("", 1);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->create_task(fields("k1")));
    std::string json;
    ASSERT_TRUE(store->get_task_by_id(1, json).value_or(false));
    PgSession admin(cluster.url("postgres"));
    const std::string sessions = "FROM pg_stat_activity WHERE datname = '" + database + "'";
    const auto ended = admin.query_int("SELECT pid " + sessions);
    admin.exec("SELECT pg_terminate_backend(pid) " + sessions);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (admin.query_int("SELECT count(*) " + sessions) > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(50ms); // the process has left the list; its socket closes as it exits
    const auto created = store->create_task(fields("k2"));
    ASSERT_TRUE(created) << created.error().to_string();
    EXPECT_EQ(*created, 2);
    json.clear();
    ASSERT_TRUE(store->get_task_by_id(2, json).value_or(false));
    EXPECT_NE(admin.query_int("SELECT pid " + sessions), ended);
}

TEST_P(PostgresStoreCalls, AWriteRefusedAsReadOnlyDropsItsConnectionSoThatTheNextOneCanWrite) {
    auto store = open("", 1);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->create_task(fields("k1")));
    // Sessions opened from now on cannot write, as on a standby; the store's
    // connection is ended so that it opens such a session.
    PgSession admin(cluster.url("postgres"));
    admin.exec("ALTER DATABASE " + database + " SET default_transaction_read_only = on");
    admin.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + database + "'");
    ASSERT_TRUE(read_until_back(*store, 1).value_or(false));
    const auto refused = store->create_task(fields("k2"));
    ASSERT_FALSE(refused);
    const auto* failure = refused.error().as<PostgresFailure>();
    ASSERT_NE(failure, nullptr) << refused.error().to_string();
    EXPECT_EQ(failure->sqlstate, read_only_sqlstate);
    // Sessions can write again (as when a primary is found): the next write
    // goes to a new connection, not to the read-only one that reads used.
    admin.exec("ALTER DATABASE " + database + " RESET default_transaction_read_only");
    const auto created = store->create_task(fields("k2"));
    EXPECT_TRUE(created) << created.error().to_string();
}

} // namespace
} // namespace quorix::db
