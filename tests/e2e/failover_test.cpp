// The database fails over, or restarts, under load, and no acknowledged task
// is lost. Two servers share a database while several clients create tasks
// with keys of their own, note each 201, and read the acknowledged tasks
// back beside them; then:
//   - the primary of a pair whose standby is synchronous (a commit is
//     acknowledged once the standby has it) is killed with SIGKILL, or hangs
//     (SIGSTOP, as a machine whose network is gone), and the standby is
//     promoted, the servers reaching both through one URL that lists them
//     (target_session_attrs=read-write);
//   - or the one database is restarted (pg_ctl restart).
// Afterwards every task answered 201 is in the database with the content
// answered, every answer was a 2xx or a 500 (GET /health always 200), and
// both servers still run. Each run prints its figures: how long after the
// promotion (or the restart) was asked the first 201 past the last 500 came,
// and the span of the 500s.
//
// QUORIX_FAILOVER_RUNS=N runs each scenario N times (a fresh cluster each
// time) and prints the median and the worst of the figures.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "postgres_cluster.hpp"
#include "task_api.hpp"

namespace quorix::e2e {
namespace {

using testing::PgSession;
using testing::PostgresCluster;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int writers_per_server = 3;
// The store's deadline (5 s unless the URL says otherwise) for a write and
// for its read-back, and a margin.
constexpr milliseconds most_per_request = 11s;
// Longer than any store call may take (its deadline, and the read-back's).
constexpr milliseconds answer_timeout = 20s;

milliseconds since(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<milliseconds>(to - from);
}

// A task answered 201: its key and the JSON answered.
struct Acknowledged {
    std::string key;
    std::uint64_t id = 0;
    std::string body;
};

enum class Kind : std::uint8_t { create, read_by_id, read_by_key, health };

struct Sent {
    Kind kind;
    std::size_t server;
    Clock::time_point answered;
    milliseconds took;
    int status;           // 0: no answer
    std::string expected; // a read's: the JSON answered when it was created
    std::string body;
};

// Writers and readers on every server until stopped.
class Traffic {
public:
    Traffic(const std::vector<std::uint16_t>& ports, std::string prefix) : prefix_(std::move(prefix)) {
        for (std::size_t s = 0; s < ports.size(); ++s) {
            for (int w = 0; w < writers_per_server; ++w) {
                threads_.emplace_back([this, port = ports[s], s, w] { write(port, s, w); });
            }
            threads_.emplace_back([this, port = ports[s], s] { read(port, s); });
        }
    }
    Traffic(const Traffic&) = delete;
    Traffic& operator=(const Traffic&) = delete;
    ~Traffic() { stop(); }

    void stop() {
        stopping_ = true;
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

    // Waits until every server has answered a 201 after `after`, or `limit`
    // passes; whether they all did.
    bool wait_for_creates_after(Clock::time_point after, std::size_t servers, milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            std::vector<bool> seen(servers, false);
            {
                const std::lock_guard lock(mutex_);
                for (const Sent& sent : sent_) {
                    if (sent.kind == Kind::create && sent.status == 201 && sent.answered > after) {
                        seen[sent.server] = true;
                    }
                }
            }
            if (std::all_of(seen.begin(), seen.end(), [](bool s) { return s; })) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::vector<Sent> sent() {
        const std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<Acknowledged> acknowledged() {
        const std::lock_guard lock(mutex_);
        return acknowledged_;
    }

private:
    // Sends on `client` (opened anew after a lost answer) and notes the answer.
    std::optional<Answer> send(std::optional<Client>& client, std::uint16_t port, Kind kind,
                               std::size_t server, const std::string& request, std::string expected = {}) {
        const auto begun = Clock::now();
        std::optional<Answer> answer;
        try {
            if (!client) {
                client.emplace(port);
            }
            if (client->send(request)) {
                answer = client->read_answer(answer_timeout);
            }
        } catch (const std::exception&) {
        }
        if (!answer) {
            client.reset();
        }
        const auto answered = Clock::now();
        const std::lock_guard lock(mutex_);
        sent_.push_back({kind, server, answered, since(begun, answered), answer ? answer->status : 0,
                         std::move(expected), answer && kind != Kind::create ? answer->body : std::string()});
        return answer;
    }

    void write(std::uint16_t port, std::size_t server, int writer) {
        std::optional<Client> client;
        for (int i = 0; !stopping_; ++i) {
            TaskValues task;
            task.key = prefix_ + "-s" + std::to_string(server) + "w" + std::to_string(writer) + "-" +
                       std::to_string(i);
            task.name = "task " + task.key;
            task.min_approvals = static_cast<unsigned>(i % 5 + 1);
            const auto answer =
                send(client, port, Kind::create, server, api_request("POST", "/tasks", task.body()));
            if (answer && answer->status == 201) {
                const std::lock_guard lock(mutex_);
                acknowledged_.push_back(
                    {task.key, number_field(answer->body, "id").value_or(0), answer->body});
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    // Reads acknowledged tasks, by id and by key, and the health check.
    void read(std::uint16_t port, std::size_t server) {
        std::optional<Client> client;
        std::mt19937 random(static_cast<unsigned>(port));
        for (int i = 0; !stopping_; ++i) {
            std::optional<Acknowledged> task;
            {
                const std::lock_guard lock(mutex_);
                if (!acknowledged_.empty()) {
                    task = acknowledged_[random() % acknowledged_.size()];
                }
            }
            if (i % 3 == 0 || !task) {
                send(client, port, Kind::health, server, get_request("/health"));
            } else if (i % 3 == 1) {
                send(client, port, Kind::read_by_id, server,
                     get_request("/tasks/" + std::to_string(task->id)), task->body);
            } else {
                send(client, port, Kind::read_by_key, server,
                     get_request("/tasks/key/" + percent_encode(task->key)), task->body);
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    std::string prefix_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<Sent> sent_;
    std::vector<Acknowledged> acknowledged_;
    std::vector<std::thread> threads_;
};

// The tasks of a list answer by id. Tasks hold no `,{"id":` of their own.
std::map<std::uint64_t, std::string> tasks_by_id(const std::string& list) {
    std::map<std::uint64_t, std::string> out;
    if (list.size() < 2) {
        return out;
    }
    const std::string body = list.substr(1, list.size() - 2);
    for (std::size_t at = 0; at < body.size();) {
        auto end = body.find(",{\"id\":", at);
        if (end == std::string::npos) {
            end = body.size();
        }
        const std::string task = body.substr(at, end - at);
        out.emplace(number_field(task, "id").value_or(0), task);
        at = end + 1;
    }
    return out;
}

struct Figures {
    milliseconds to_first_create{}; // after the promotion or restart was asked, past the last 500
    milliseconds failures_span{};   // from the first 500 to the last
    std::size_t failures = 0;       // 500s
    std::size_t acknowledged = 0;   // tasks answered 201, all checked
    milliseconds slowest{};         // the longest wait for an answer
    milliseconds slowest_health{};  // for GET /health's
    milliseconds operation{};       // what the promotion or the restart took
};

void print(const char* scenario, const char* operation, int run, const Figures& f) {
    std::printf("%s run %d: %s took %lld ms; first 201 %lld ms after it was asked; 500s for %lld ms (%zu); "
                "slowest answer %lld ms, of GET /health %lld ms; %zu acknowledged tasks checked\n",
                scenario, run, operation, static_cast<long long>(f.operation.count()),
                static_cast<long long>(f.to_first_create.count()),
                static_cast<long long>(f.failures_span.count()), f.failures,
                static_cast<long long>(f.slowest.count()), static_cast<long long>(f.slowest_health.count()),
                f.acknowledged);
}

// What every scenario checks once the traffic has stopped: the answers, the
// servers, and every acknowledged task in `database` (the primary now) and
// answered alike by each server. Fills the figures from the answers.
// GET /health may wait at most `health_bound`.
void audit(Traffic& traffic, const std::vector<std::unique_ptr<ServerProcess>>& servers,
           const std::string& database, Clock::time_point disrupted, Clock::time_point resolved,
           milliseconds health_bound, Figures& figures) {
    std::optional<Clock::time_point> first_failure;
    std::optional<Clock::time_point> last_failure;
    std::optional<Clock::time_point> first_create;
    const auto all_sent = traffic.sent();
    // Each kind of request and the answers it may get.
    const auto allowed = [](const Sent& sent) {
        switch (sent.kind) {
        case Kind::create:
            return sent.status == 201 || sent.status == 500;
        case Kind::read_by_id:
        case Kind::read_by_key:
            return sent.status == 500 || (sent.status == 200 && sent.body == sent.expected);
        case Kind::health:
            return sent.status == 200;
        }
        return false;
    };
    std::size_t wrong = 0;
    for (const Sent& sent : all_sent) {
        if (!allowed(sent) && ++wrong <= 3) {
            ADD_FAILURE() << "request of kind " << static_cast<int>(sent.kind) << " answered " << sent.status
                          << ": " << sent.body;
        }
        if (sent.kind == Kind::health) {
            figures.slowest_health = std::max(figures.slowest_health, sent.took);
        }
        figures.slowest = std::max(figures.slowest, sent.took);
        if (sent.status == 500 && sent.answered > disrupted) {
            first_failure = std::min(first_failure.value_or(sent.answered), sent.answered);
            last_failure = std::max(last_failure.value_or(sent.answered), sent.answered);
        }
    }
    // The first 201 after the last 500 (or after the disruption was over,
    // when it cost no request).
    const auto back_from = std::max(resolved, last_failure.value_or(resolved));
    for (const Sent& sent : all_sent) {
        if (sent.kind == Kind::create && sent.status == 201 && sent.answered > back_from) {
            first_create = std::min(first_create.value_or(sent.answered), sent.answered);
        }
    }
    EXPECT_EQ(wrong, 0U) << "answers other than a 2xx (a read: the task as created) or a 500";
    EXPECT_LT(figures.slowest_health, health_bound) << "GET /health kept waiting";
    EXPECT_LT(figures.slowest, most_per_request) << "a request waited past the store's deadlines";
    for (const auto& server : servers) {
        EXPECT_TRUE(server->running()) << "a server ended";
    }

    const auto acknowledged = traffic.acknowledged();
    std::map<std::string, std::string> stored; // key -> id, as the database has them
    for (const auto& row : PgSession(database).query("SELECT key, id FROM tasks")) {
        stored.emplace(row[0], row[1]);
    }
    for (const auto& server : servers) {
        Client client(server->port());
        ASSERT_TRUE(client.send(get_request("/tasks")));
        const auto list = client.read_answer(answer_timeout);
        ASSERT_TRUE(list && list->status == 200);
        const auto listed = tasks_by_id(list->body);
        std::size_t lost = 0;
        for (const Acknowledged& task : acknowledged) {
            const auto row = stored.find(task.key);
            const auto found = listed.find(task.id);
            if (row == stored.end() || row->second != std::to_string(task.id) || found == listed.end() ||
                found->second != task.body) {
                ADD_FAILURE() << "answered 201 and not as answered now: " << task.body;
                if (++lost == 5) {
                    break;
                }
            }
        }
    }

    figures.acknowledged = acknowledged.size();
    if (first_failure) {
        figures.failures_span = since(*first_failure, *last_failure);
    }
    figures.failures = static_cast<std::size_t>(
        std::count_if(all_sent.begin(), all_sent.end(), [](const Sent& s) { return s.status == 500; }));
    if (first_create) {
        figures.to_first_create = since(resolved, *first_create);
    }
}

std::vector<std::unique_ptr<ServerProcess>> start_servers(const std::string& url, const TempDir& dir) {
    std::vector<std::unique_ptr<ServerProcess>> servers;
    for (int s = 0; s < 2; ++s) {
        servers.push_back(ServerProcess::start({}, {{"QUORIX_DATABASE_URL", url}}, dir.path()));
    }
    return servers;
}

std::vector<std::uint16_t> ports_of(const std::vector<std::unique_ptr<ServerProcess>>& servers) {
    std::vector<std::uint16_t> ports;
    for (const auto& server : servers) {
        ports.push_back(server->port());
    }
    return ports;
}

// Long enough for a few hundred tasks before the database goes away.
constexpr milliseconds load_before = 700ms;
// How long the primary stays dead before the standby is promoted: what a
// failure detector would take, kept short here.
constexpr milliseconds dead_before_promotion = 500ms;
// The goal, and the most that the test accepts on a loaded machine.
constexpr milliseconds goal = 5s;
constexpr milliseconds accepted = 20s;

// How the primary fails: its processes killed (connections to it are reset
// at once), or stopped as a machine that hangs or whose network is gone
// (connections to it and connects wait out their deadlines).
enum class PrimaryFailure : std::uint8_t { killed, hung };

Figures fail_over(PrimaryFailure failure, int run) {
    PostgresCluster pair(PostgresCluster::Commits::durable);
    const std::string database = pair.create_database();
    const int standby = pair.add_standby();
    const TempDir dir;
    // A hung primary costs the calls on it their deadline, and a connect its
    // timeout: both shorter than the defaults, as the operations guide
    // advises for a pair.
    auto servers = start_servers(
        pair.hosts_url(database, {0, standby}) + "?target_session_attrs=read-write" +
            (failure == PrimaryFailure::hung ? "&connect_timeout=2&quorix_query_timeout_ms=2000" : ""),
        dir);

    Traffic traffic(ports_of(servers), "failover" + std::to_string(run));
    std::this_thread::sleep_for(load_before);
    const auto failed = Clock::now();
    if (failure == PrimaryFailure::killed) {
        pair.kill(0);
    } else {
        pair.pause(0);
    }
    std::this_thread::sleep_for(dead_before_promotion);
    const auto promotion = Clock::now();
    pair.promote(standby);
    const auto promoted = Clock::now();
    const bool back = traffic.wait_for_creates_after(promotion, servers.size(), accepted);
    std::this_thread::sleep_for(500ms); // creates and reads on the new primary
    traffic.stop();

    EXPECT_TRUE(back) << "no 201 from each server within " << accepted.count() << " ms of the promotion";
    Figures figures;
    // Store calls run on threads of their own: GET /health never waits behind
    // calls that wait on a dead or hung database.
    const milliseconds health_bound = 1s;
    audit(traffic, servers, pair.url(database, standby), failed, promotion, health_bound, figures);
    figures.operation = since(promotion, promoted);
    print(failure == PrimaryFailure::killed ? "failover after a kill" : "failover after a hang",
          "the promotion", run, figures);
    return figures;
}

Figures restart_the_database(int run) {
    PostgresCluster single(PostgresCluster::Commits::durable);
    const std::string database = single.create_database();
    const TempDir dir;
    auto servers = start_servers(single.tcp_url(database), dir);

    Traffic traffic(ports_of(servers), "restart" + std::to_string(run));
    std::this_thread::sleep_for(load_before);
    const auto restart = Clock::now();
    single.restart();
    const auto restarted = Clock::now();
    const bool back = traffic.wait_for_creates_after(restarted, servers.size(), accepted);
    std::this_thread::sleep_for(500ms);
    traffic.stop();

    EXPECT_TRUE(back) << "no 201 from each server within " << accepted.count() << " ms of the restart";
    Figures figures;
    audit(traffic, servers, single.url(database), restart, restart, 3s, figures);
    figures.operation = since(restart, restarted);
    print("restart", "pg_ctl restart", run, figures);
    return figures;
}

int runs() {
    const char* text = std::getenv("QUORIX_FAILOVER_RUNS");
    return text != nullptr ? std::max(1, std::atoi(text)) : 1;
}

void summarise(const char* scenario, std::vector<Figures> all) {
    if (all.size() < 2) {
        return;
    }
    const auto median_and_worst = [&all](auto member) {
        std::vector<long long> values;
        for (const Figures& f : all) {
            values.push_back((f.*member).count());
        }
        std::sort(values.begin(), values.end());
        return std::to_string(values[values.size() / 2]) + " ms median, " + std::to_string(values.back()) +
               " ms worst";
    };
    std::size_t checked = 0;
    for (const Figures& f : all) {
        checked += f.acknowledged;
    }
    std::printf("%s, %zu runs: first 201 %s; 500s for %s; %zu acknowledged tasks checked\n", scenario,
                all.size(), median_and_worst(&Figures::to_first_create).c_str(),
                median_and_worst(&Figures::failures_span).c_str(), checked);
}

void fail_over_runs(PrimaryFailure failure, const char* scenario) {
    std::vector<Figures> all;
    for (int run = 1; run <= runs() && !::testing::Test::HasFailure(); ++run) {
        all.push_back(fail_over(failure, run));
        EXPECT_LT(all.back().to_first_create, accepted);
        if (all.back().to_first_create > goal) {
            std::printf("  (past the goal of %lld ms)\n", static_cast<long long>(goal.count()));
        }
    }
    summarise(scenario, all);
}

TEST(Failover, KillingThePrimaryAndPromotingTheStandbyLosesNoAcknowledgedTask) {
    fail_over_runs(PrimaryFailure::killed, "failover after a kill");
}

TEST(Failover, APrimaryThatHangsCostsItsCallsTheirDeadlineAndLosesNoAcknowledgedTask) {
    fail_over_runs(PrimaryFailure::hung, "failover after a hang");
}

TEST(Failover, RestartingTheDatabaseLosesNoAcknowledgedTask) {
    std::vector<Figures> all;
    for (int run = 1; run <= runs() && !HasFailure(); ++run) {
        all.push_back(restart_the_database(run));
    }
    summarise("restart", all);
}

} // namespace
} // namespace quorix::e2e
