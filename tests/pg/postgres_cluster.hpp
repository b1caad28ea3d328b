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

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include "pg_test_settings.hpp"

namespace quorix::testing {

class PostgresCluster {
public:
    // The program's cluster, started the first time it is asked for.
    static PostgresCluster& shared();

    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;
    ~PostgresCluster();

    // A new, empty database: its name.
    std::string create_database();
    // A connection string for the database over the local socket (no
    // password needed).
    [[nodiscard]] std::string url(std::string_view database) const;
    // A URI for it over TCP, with the given password (the right one unless
    // told otherwise).
    [[nodiscard]] std::string tcp_url(std::string_view database,
                                      std::string_view password = test_password) const;

    [[nodiscard]] const std::string& socket_dir() const { return dir_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }

    // A fast shutdown; start again on the same port and data.
    void stop();
    void start();
    // Every server process stopped (SIGSTOP) and let go on.
    void pause();
    void resume();

private:
    PostgresCluster();
    // Sends a command and returns what follows "ok".
    std::string command(std::string_view line);

    int pid_ = -1;
    int to_helper_ = -1;
    int from_helper_ = -1;
    std::string pending_;
    std::string dir_;
    std::uint16_t port_ = 0;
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
