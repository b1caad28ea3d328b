// The server on PostgreSQL (QUORIX_DATABASE_URL) end to end: its start-up
// (no file, the usage error beside --db-path, failures that never show the
// password, a store module that cannot be loaded, servers starting at once),
// its log, two servers sharing one database, a database that stops or hangs
// under load, /health while every pooled connection waits, and a pooler in
// transaction mode in front.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "logfmt_reader.hpp"
#include "postgres_cluster.hpp"
#include "task_api.hpp"

namespace quorix::e2e {
namespace {

using testing::ClusterBack;
using testing::PgSession;
using testing::PostgresCluster;
using Clock = std::chrono::steady_clock;

TaskValues task(std::string key) {
    TaskValues values;
    values.key = std::move(key);
    return values;
}

// Another program run for a test (argv[0] looked up on PATH), ended when
// the object goes.
class OtherProgram {
public:
    explicit OtherProgram(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
    }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;
    ~OtherProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

// Whether something accepts connections on the loopback port within `timeout`.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        try {
            Client probe(port);
            return true;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(20ms);
        }
    }
    return false;
}

std::optional<Answer> send(Client& client, const std::string& bytes,
                           std::chrono::milliseconds timeout = 10s) {
    if (!client.send(bytes)) {
        return std::nullopt;
    }
    return client.read_answer(timeout);
}

class PostgresServer : public ::testing::Test {
protected:
    PostgresServer() : cluster(PostgresCluster::shared()), database(cluster.create_database()) {}

    [[nodiscard]] std::string url(const std::string& settings = {}) const {
        return cluster.url(database) + (settings.empty() ? "" : " " + settings);
    }

    std::unique_ptr<ServerProcess> start(const std::string& database_url, EnvChanges env = {}) const {
        env["QUORIX_DATABASE_URL"] = database_url;
        return ServerProcess::start({}, env, dir.path());
    }

    PostgresCluster& cluster;
    std::string database;
    TempDir dir;
};

// ---------------------------------------------------------------- start-up

TEST_F(PostgresServer, KeepsTasksInTheDatabaseAndMakesNoFile) {
    // The packaged unit sets DB_PATH; with the URL it is ignored.
    auto server = start(url(), {{"DB_PATH", dir.file("app.db")}});
    EXPECT_EQ(server->announcement(),
              "Server running on http://127.0.0.1:" + std::to_string(server->port()) + "\n");
    Client client(server->port());
    const auto created = send(client, api_request("POST", "/tasks", task("stored").body()));
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, 201);
    EXPECT_EQ(PgSession(url()).query("SELECT id, key FROM tasks"), (testing::Rows{{"1", "stored"}}));
    EXPECT_FALSE(file_exists(dir.file("app.db")));
    EXPECT_FALSE(file_exists(dir.file("app.db-journal")));
}

TEST_F(PostgresServer, ADbPathBesideTheUrlIsAUsageError) {
    const auto result =
        run_to_exit({"--db-path", dir.file("x.db")}, {{"QUORIX_DATABASE_URL", url()}}, dir.path());
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "error: the argument '--db-path <DB_PATH>' cannot be used with QUORIX_DATABASE_URL\n\n"
              "Usage: quorix [OPTIONS]\n\nFor more information, try '--help'.\n");
    EXPECT_FALSE(file_exists(dir.file("x.db")));
    // Nothing was opened: the database has no table.
    EXPECT_EQ(PgSession(url()).query_int("SELECT count(*) FROM pg_tables WHERE tablename = 'tasks'"), 0);
}

// A copy of the server in <root>/bin/, where the PostgreSQL store's module is
// looked for in <root>/lib/quorix/: none there, or `module` as its file.
std::string server_copy(const std::string& root, const char* module = nullptr) {
    namespace fs = std::filesystem;
    fs::create_directories(root + "/bin");
    fs::copy_file(quorix_binary(), root + "/bin/quorix");
    if (module != nullptr) {
        fs::create_directories(root + "/lib/quorix");
        std::ofstream(root + "/lib/quorix/quorix-postgresql.so") << module;
    }
    return root + "/bin/quorix";
}

TEST_F(PostgresServer, AFailedStartEndsWith101AndNeverShowsThePassword) {
    struct Case {
        const char* what;
        std::string url;
        std::string detail;
        std::string secret;
        std::string binary = quorix_binary();
    };
    const std::vector<Case> cases = {
        {"wrong password", cluster.tcp_url(database, "Wr0ng-Secret"), "password authentication failed",
         "Wr0ng-Secret"},
        {"nothing listens", "postgresql://quorix:Hidden-One@127.0.0.1:1/" + database, "Connection refused",
         "Hidden-One"},
        {"a URI libpq quotes", "postgresql://quorix:Hidden-Two@[::1/" + database, "IPv6", "Hidden-Two"},
        {"a bad setting", cluster.tcp_url(database) + "?quorix_query_timeout_ms=0",
         "invalid value '0' for quorix_query_timeout_ms", testing::test_password},
        {"a bad setting that repeats the password",
         cluster.tcp_url(database) + "?quorix_prepared_statements=" + std::string(testing::test_password),
         "invalid value '********' for quorix_prepared_statements: expected on or off",
         testing::test_password},
        // The loader's own words, naming the file it looked for beside the program.
        {"no store module", cluster.tcp_url(database),
         dir.path() + "/missing/bin/../lib/quorix/quorix-postgresql.so: cannot open shared object file",
         testing::test_password, server_copy(dir.path() + "/missing")},
        {"a store module that is no shared object", cluster.tcp_url(database),
         dir.path() + "/broken/bin/../lib/quorix/quorix-postgresql.so: file too short",
         testing::test_password, server_copy(dir.path() + "/broken", "not a module\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = run_to_exit({}, {{"QUORIX_DATABASE_URL", c.url}, {"QUORIX_LOG", "errors"}},
                                        dir.path(), 20s, c.binary.c_str());
        EXPECT_EQ(result.exit_status, 101);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("\nFailed to initialize database: "), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(c.detail), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find(c.secret), std::string::npos) << result.err;
        EXPECT_FALSE(file_exists(dir.file("app.db")));
    }
}

TEST_F(PostgresServer, ServersStartingAtOnceOnAnEmptyDatabaseAllServe) {
    std::vector<std::unique_ptr<ServerProcess>> servers(3);
    std::vector<std::thread> starters;
    std::vector<std::string> errors(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
        starters.emplace_back([&, i] {
            try {
                servers[i] = start(url());
            } catch (const std::exception& error) {
                errors[i] = error.what();
            }
        });
    }
    for (auto& starter : starters) {
        starter.join();
    }
    for (std::size_t i = 0; i < servers.size(); ++i) {
        ASSERT_NE(servers[i], nullptr) << errors[i];
        Client client(servers[i]->port());
        const auto created =
            send(client, api_request("POST", "/tasks", task("from-" + std::to_string(i)).body()));
        ASSERT_TRUE(created);
        EXPECT_EQ(created->status, 201);
    }
}

// ---------------------------------------------------------------- the log

TEST_F(PostgresServer, TheLogShowsTheUrlWithoutItsPasswordAndTheCauseOfEach500) {
    const std::string tcp = cluster.tcp_url(database) + "?quorix_pool_size=3";
    auto server = start(tcp, {{"QUORIX_LOG", "errors"}});
    Client client(server->port());
    ASSERT_EQ(send(client, api_request("POST", "/tasks", task("once").body()))->status, 201);
    ASSERT_EQ(send(client, api_request("POST", "/tasks", task("once").body()))->status, 500);
    const std::string err =
        server->read_err_until([](std::string_view text) { return testing::log_lines(text).size() >= 2; });
    EXPECT_EQ(err.find(testing::test_password), std::string::npos) << err;
    const auto lines = testing::log_lines(err);
    ASSERT_EQ(lines.size(), 2U) << err;
    const auto serving = testing::read_log_line(lines[0]);
    ASSERT_TRUE(serving);
    EXPECT_EQ(serving->keys(),
              (std::vector<std::string>{"time", "event", "host", "port", "database_url", "workers", "log"}));
    EXPECT_EQ(serving->get("database_url"),
              "postgresql://quorix:********@127.0.0.1:" + std::to_string(cluster.port()) + "/" + database +
                  "?quorix_pool_size=3");
    const auto failed = testing::read_log_line(lines[1]);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->get("error_kind"), "postgres_failure");
    EXPECT_EQ(failed->get("error_code"), "0");
    EXPECT_EQ(failed->get("error"),
              "conflicting key value violates exclusion constraint \"idx_key\" (SQLSTATE 23P01)");
}

// ---------------------------------------------------------------- two servers

TEST_F(PostgresServer, TwoServersCreatingAtOnceStoreEachAnsweredTaskOnce) {
    auto first = start(url());
    auto second = start(url());
    constexpr int clients_per_server = 3;
    constexpr int rounds = 30;
    struct Outcome {
        std::string key;
        int status = 0;
        std::string body;
    };
    std::mutex mutex;
    std::vector<Outcome> outcomes;
    std::vector<std::thread> clients;
    for (const ServerProcess* server : {first.get(), second.get()}) {
        for (int c = 0; c < clients_per_server; ++c) {
            clients.emplace_back([&, server, c] {
                Client client(server->port());
                const std::string mine = std::to_string(server->port()) + "-" + std::to_string(c);
                for (int i = 0; i < rounds; ++i) {
                    // Every client tries each shared key; only one may have it.
                    for (const std::string& key :
                         {"own-" + mine + "-" + std::to_string(i), "shared-" + std::to_string(i)}) {
                        const auto answer = send(client, api_request("POST", "/tasks", task(key).body()));
                        const std::lock_guard lock(mutex);
                        outcomes.push_back({key, answer ? answer->status : 0, answer ? answer->body : ""});
                    }
                }
            });
        }
    }
    for (auto& client : clients) {
        client.join();
    }

    std::map<std::string, std::string> created; // key -> id
    std::map<std::string, int> refused;
    for (const Outcome& outcome : outcomes) {
        if (outcome.status == 201) {
            EXPECT_TRUE(
                created.emplace(outcome.key, std::to_string(*number_field(outcome.body, "id"))).second)
                << outcome.key << " answered 201 twice";
        } else {
            EXPECT_EQ(outcome.status, 500) << outcome.key;
            EXPECT_TRUE(outcome.key.starts_with("shared-")) << outcome.key;
            ++refused[outcome.key];
        }
    }
    for (int i = 0; i < rounds; ++i) {
        const std::string key = "shared-" + std::to_string(i);
        EXPECT_EQ(created.count(key), 1U) << key;
        EXPECT_EQ(refused[key], 2 * clients_per_server - 1) << key;
    }
    // The table holds exactly the tasks answered 201, under the ids answered.
    std::map<std::string, std::string> stored;
    for (const auto& row : PgSession(url()).query("SELECT key, id FROM tasks")) {
        EXPECT_TRUE(stored.emplace(row[0], row[1]).second);
    }
    EXPECT_EQ(stored, created);
    // And both servers list them alike.
    Client a(first->port());
    Client b(second->port());
    const auto from_first = send(a, get_request("/tasks"));
    const auto from_second = send(b, get_request("/tasks"));
    ASSERT_TRUE(from_first && from_second);
    EXPECT_EQ(from_first->body, from_second->body);
}

// ---------------------------------------------------------------- outages

// Sends requests from several clients until told to stop, noting each
// answer's status and how long it took.
class Load {
public:
    Load(std::uint16_t port, int clients) {
        for (int c = 0; c < clients; ++c) {
            threads_.emplace_back([this, port, c] { run(port, c); });
        }
    }
    ~Load() { stop(); }

    void stop() {
        stopping_ = true;
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

    struct Sent {
        Clock::time_point at;
        std::chrono::milliseconds took;
        int status; // 0: no answer
    };
    std::vector<Sent> sent() {
        const std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    void run(std::uint16_t port, int c) {
        std::optional<Client> client;
        for (int i = 0; !stopping_; ++i) {
            if (!client) {
                client.emplace(port);
            }
            const std::string request =
                i % 2 == 0 ? get_request("/tasks/1")
                           : api_request("POST", "/tasks",
                                         task("load-" + std::to_string(c) + "-" + std::to_string(i)).body());
            const auto started = Clock::now();
            const auto answer = send(*client, request);
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
            {
                const std::lock_guard lock(mutex_);
                sent_.push_back({started, took, answer ? answer->status : 0});
            }
            if (!answer) {
                client.reset();
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<Sent> sent_;
    std::vector<std::thread> threads_;
};

TEST_F(PostgresServer, ADatabaseStoppedAndStartedUnderLoadCostsOnlyTheRequestsOfTheGap) {
    auto server = start(url("quorix_query_timeout_ms=1000"));
    Client setup(server->port());
    ASSERT_EQ(send(setup, api_request("POST", "/tasks", task("first").body()))->status, 201);

    Load load(server->port(), 4);
    std::this_thread::sleep_for(300ms);
    Clock::time_point stopped;
    Clock::time_point started;
    {
        const ClusterBack back(cluster);
        cluster.stop();
        stopped = Clock::now();
        std::this_thread::sleep_for(1s);
        started = Clock::now();
        cluster.start();
    }
    // Past the longest reconnect delay.
    std::this_thread::sleep_for(4s);
    load.stop();

    EXPECT_TRUE(server->running());
    int in_gap = 0;
    int failed_in_gap = 0;
    int late = 0;
    int late_ok = 0;
    for (const auto& sent : load.sent()) {
        ASSERT_NE(sent.status, 0) << "a request got no answer";
        EXPECT_TRUE(sent.status == 200 || sent.status == 201 || sent.status == 500) << sent.status;
        // Each within the store's deadline, and one more for its read-back.
        EXPECT_LT(sent.took, 2500ms);
        if (sent.at > stopped + 100ms && sent.at + sent.took < started) {
            ++in_gap;
            failed_in_gap += sent.status == 500 ? 1 : 0;
        }
        if (sent.at > started + 3s) {
            ++late;
            late_ok += sent.status != 500 ? 1 : 0;
        }
    }
    EXPECT_GT(in_gap, 0);
    EXPECT_EQ(failed_in_gap, in_gap);
    EXPECT_GT(late, 0);
    EXPECT_EQ(late_ok, late);
}

TEST_F(PostgresServer, AHangingDatabaseCostsARequestItsDeadlineAndHealthStaysUp) {
    auto server = start(url("quorix_query_timeout_ms=2000"));
    Client client(server->port());
    ASSERT_EQ(send(client, api_request("POST", "/tasks", task("first").body()))->status, 201);
    {
        const ClusterBack back(cluster);
        cluster.pause();
        std::optional<Answer> hung;
        std::chrono::milliseconds took{};
        std::thread reader([&] {
            const auto begun = Clock::now();
            hung = send(client, get_request("/tasks/1"));
            took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun);
        });
        std::this_thread::sleep_for(100ms);
        // The workers answer while the store's thread waits.
        Client other(server->port());
        const auto begun = Clock::now();
        const auto health = send(other, get_request("/health"));
        EXPECT_LT(Clock::now() - begun, 1s);
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, 200);
        reader.join();
        ASSERT_TRUE(hung);
        EXPECT_EQ(hung->status, 500);
        EXPECT_GE(took, 2s);
        EXPECT_LT(took, 4s);
        cluster.resume();
    }
    const auto deadline = Clock::now() + 5s;
    std::optional<Answer> back;
    do {
        back = send(client, get_request("/tasks/1"));
    } while (back && back->status != 200 && Clock::now() < deadline);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, 200);
}

// Every pooled connection waits on a lock that another session holds, and
// more calls than the workers and the connections together wait behind them:
// the store's calls run on threads of their own, as many as the connections,
// so /health is answered at once, and once the lock goes every call is.
TEST_F(PostgresServer, HealthIsAnsweredWhileEveryConnectionWaitsOnTheDatabase) {
    constexpr int pool = 2;
    auto server = start(url("quorix_pool_size=" + std::to_string(pool) + " quorix_query_timeout_ms=20000"));
    Client setup(server->port());
    ASSERT_EQ(send(setup, api_request("POST", "/tasks", task("held").body()))->status, 201);
    const int calls = pool + static_cast<int>(std::thread::hardware_concurrency()) + 1;

    PgSession locker(url());
    locker.exec("BEGIN; LOCK TABLE tasks IN ACCESS EXCLUSIVE MODE");
    std::vector<int> statuses(static_cast<std::size_t>(calls), 0);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        readers.emplace_back([&, i] {
            Client mine(server->port());
            const auto answer = send(mine, get_request("/tasks/1"), 30s);
            statuses[i] = answer ? answer->status : 0;
        });
    }
    PgSession watcher(url());
    const std::string waiting = "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                "AND wait_event_type = 'Lock'";
    const auto until = Clock::now() + 10s;
    while (watcher.query_int(waiting) < pool && Clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    // The calls that have no connection have arrived too.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(watcher.query_int(waiting), pool);

    Client other(server->port());
    const auto begun = Clock::now();
    const auto health = send(other, get_request("/health"));
    EXPECT_LT(Clock::now() - begun, 1s);
    locker.exec("COMMIT");
    for (auto& reader : readers) {
        reader.join();
    }
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(statuses, std::vector<int>(statuses.size(), 200));
}

// ---------------------------------------------------------------- a pooler in front

TEST_F(PostgresServer, WorksThroughAPoolerInTransactionMode) {
    const std::uint16_t port = free_port();
    const std::string config = dir.file("pgbouncer.ini");
    std::ofstream(config) << "[databases]\n* = host=" << cluster.socket_dir() << " port=" << cluster.port()
                          << " user=quorix\n[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = " << port
                          << "\nunix_socket_dir =\nauth_type = any\npool_mode = transaction\n"
                             "default_pool_size = 2\n";
    // pgbouncer refuses to run as root; the cluster's user may read the file.
    std::vector<std::string> command = {"pgbouncer", "-q", config};
    if (::geteuid() == 0) {
        ::chmod(dir.path().c_str(), 0755);
        ::chmod(config.c_str(), 0644);
        command.insert(command.begin() + 1, {"-u", "postgres"});
    }
    const OtherProgram pooler(command);
    ASSERT_TRUE(wait_for_port(port, 10s)) << "pgbouncer did not start";

    // Four connections of the server's over two of the pooler's.
    auto server = start("postgresql://quorix@127.0.0.1:" + std::to_string(port) + "/" + database +
                        "?quorix_pool_size=4");
    Client client(server->port());
    for (const std::string key : {"a", "b", "c"}) {
        ASSERT_EQ(send(client, api_request("POST", "/tasks", task(key).body()))->status, 201);
    }
    EXPECT_EQ(send(client, api_request("POST", "/tasks", task("a").body()))->status, 500);
    std::vector<std::thread> readers;
    std::atomic<int> ok{0};
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            Client mine(server->port());
            for (int i = 0; i < 25; ++i) {
                const auto answer = send(mine, get_request(i % 2 == 0 ? "/tasks" : "/tasks/key/b"));
                ok += answer && answer->status == 200 ? 1 : 0;
            }
        });
    }
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(ok.load(), 100);
    EXPECT_EQ(send(client, api_request("DELETE", "/tasks/2", {}, std::nullopt))->status, 204);
    EXPECT_EQ(PgSession(url()).query("SELECT key FROM tasks ORDER BY id"), (testing::Rows{{"a"}, {"c"}}));
}

} // namespace
} // namespace quorix::e2e
