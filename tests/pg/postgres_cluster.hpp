#pragma once
// A PostgreSQL 15 cluster for the tests of one program, started on first use
// and stopped when the program ends (even when it dies: the cluster belongs
// to a helper process, quorix_test_postgres, that ends with it), and raw SQL
// on its databases. A test that cannot start PostgreSQL fails: every
// operation throws std::runtime_error, which GoogleTest reports as a failure.
//
//     auto& cluster = PostgresCluster::shared();
//     const std::string url = cluster.url(cluster.create_database());
//     PgSession(url).exec("...");
//
// A test may also own a cluster whose commits wait as in production, give it
// a synchronous standby, and fail it over:
//
//     PostgresCluster pair(PostgresCluster::Commits::durable);
//     const std::string database = pair.create_database();
//     const int standby = pair.add_standby();
//     pair.kill(0);
//     pair.promote(standby);

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include "pg_test_settings.hpp"

namespace quorix::testing {

class PostgresCluster {
public:
    // What a commit waits for: nothing (fast, what most tests need), or, as
    // in production, its WAL written and, once there is a standby, the
    // standby's word that it has it too.
    enum class Commits : std::uint8_t { fast, durable };

    // The program's cluster (fast commits), started the first time it is
    // asked for.
    static PostgresCluster& shared();
    // A cluster of the caller's own, started now.
    explicit PostgresCluster(Commits commits);

    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;
    ~PostgresCluster();

    // A new, empty database on server 0: its name.
    std::string create_database();
    // A synchronous standby of server 0, made by pg_basebackup -R and
    // running: its number. Server 0's commits wait until it has them.
    int add_standby();

    // A connection string for the database over the local socket (no
    // password needed), on server 0 or another.
    [[nodiscard]] std::string url(std::string_view database, int server = 0) const;
    // A URI for it over TCP, with the given password (the right one unless
    // told otherwise).
    [[nodiscard]] std::string tcp_url(std::string_view database,
                                      std::string_view password = test_password) const;
    // A URI over TCP listing these servers in this order, for libpq to try
    // one after the other.
    [[nodiscard]] std::string hosts_url(std::string_view database, const std::vector<int>& servers) const;

    [[nodiscard]] const std::string& socket_dir() const { return dir_; }
    [[nodiscard]] std::uint16_t port(int server = 0) const {
        return ports_.at(static_cast<std::size_t>(server));
    }

    // A fast shutdown; start again on the same port and data.
    void stop(int server = 0);
    void start(int server = 0);
    // pg_ctl restart: a fast shutdown, then a start.
    void restart(int server = 0);
    // SIGKILL to the server and all its processes, as when its machine dies.
    void kill(int server = 0);
    // pg_ctl promote: a standby becomes a primary; returns once it takes writes.
    void promote(int server);
    // Every server process stopped (SIGSTOP) and let go on.
    void pause(int server = 0);
    void resume(int server = 0);

private:
    // Sends a command and returns what follows "ok".
    std::string command(std::string_view line);
    std::string command(std::string_view name, int server);

    int pid_ = -1;
    int to_helper_ = -1;
    int from_helper_ = -1;
    std::string pending_;
    std::string dir_;
    std::vector<std::uint16_t> ports_;
};

// Brings a paused or stopped cluster back however a test ends.
struct ClusterBack {
    explicit ClusterBack(PostgresCluster& stopped) : cluster(stopped) {}
    ClusterBack(const ClusterBack&) = delete;
    ClusterBack& operator=(const ClusterBack&) = delete;
    ~ClusterBack() {
        // Each fails when there is nothing to do.
        try {
            cluster.resume();
        } catch (const std::exception&) {
        }
        try {
            cluster.start();
        } catch (const std::exception&) {
        }
    }
    PostgresCluster& cluster;
};

using Rows = std::vector<std::vector<std::string>>;

// One connection for raw SQL; results in text form, NULL as "NULL".
class PgSession {
public:
    explicit PgSession(const std::string& url);
    PgSession(const PgSession&) = delete;
    PgSession& operator=(const PgSession&) = delete;
    ~PgSession();

    // Runs `sql` (several statements allowed); throws on an error.
    void exec(const std::string& sql);
    // Every row of the last statement of `sql`; throws on an error.
    Rows query(const std::string& sql);
    // The single value of `sql`, as an integer.
    std::int64_t query_int(const std::string& sql);

private:
    PGconn* conn_;
};

} // namespace quorix::testing
