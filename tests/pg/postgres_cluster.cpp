/*
 * Drives the helper program over two pipes. The constructor forks and execs it and waits for its
 * "ready <dir> <port>" line. After that, each operation sends one command line and reads one
 * answer line, and pending_ holds any output read but not yet used. shared() starts one
 * fast-commit cluster per program on first use. The destructor ends the helper by closing its
 * input. PgSession wraps one libpq connection and turns its results into rows of text and its
 * errors into std::runtime_error.
 */
#include "postgres_cluster.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorix::testing {

namespace {

// Every error here becomes a std::runtime_error with one common prefix.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("PostgreSQL for the tests: " + what);
}

// Reads one line from `fd` into `line`, keeping what follows in `pending`;
// false at the end or after a minute without one.
bool read_line(int fd, std::string& pending, std::string& line) {
    // A line already buffered is returned before reading again, since one read can bring several
    // lines: pending "ok\nok t2\n" yields "ok" and keeps "ok t2\n".
    for (;;) {
        if (const auto end = pending.find('\n'); end != std::string::npos) {
            line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return true;
        }
        pollfd p{fd, POLLIN, 0};
        // Waits up to 120000 ms. A timeout (0) or an error other than EINTR gives false.
        const int ready = ::poll(&p, 1, 120'000);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        char chunk[512];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero bytes means the helper closed its output, so no further line can arrive.
        if (n <= 0) {
            return false;
        }
        pending.append(chunk, static_cast<std::size_t>(n));
    }
}

} // namespace

// The function-local statics are made once, and the mutex lets only one caller start the cluster.
PostgresCluster& PostgresCluster::shared() {
    // A failed start is reported to every test that asks, not only the first.
    static std::unique_ptr<PostgresCluster> cluster;
    static std::string failure;
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    // A start is tried only once. After it fails, failure is set, and later calls rethrow that
    // text without retrying.
    if (cluster == nullptr && failure.empty()) {
        try {
            cluster = std::make_unique<PostgresCluster>(Commits::fast);
        } catch (const std::exception& error) {
            failure = error.what();
        }
    }
    if (cluster == nullptr) {
        throw std::runtime_error(failure);
    }
    return *cluster;
}

PostgresCluster::PostgresCluster(Commits commits) {
    int to_child[2];
    int from_child[2];
    // O_CLOEXEC keeps these pipe ends out of any program this process later runs, so the helper's
    // input really ends when this object closes it. The descriptors that dup2 makes on fds 0 and 1
    // do not carry the flag, so the helper keeps them.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
        fail(std::string("pipe: ") + std::strerror(errno));
    }
    // Writing to a helper that has gone must fail, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    const pid_t pid = ::fork();
    if (pid < 0) {
        fail(std::string("fork: ") + std::strerror(errno));
    }
    // If execl fails, the child exits with status 127. Its pipe end then closes, and read_line
    // below sees end of file.
    if (pid == 0) {
        ::dup2(to_child[0], STDIN_FILENO);
        ::dup2(from_child[1], STDOUT_FILENO);
        ::execl(QUORIX_TEST_POSTGRES, QUORIX_TEST_POSTGRES, commits == Commits::durable ? "durable" : "fast",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The parent closed the child's ends just above, so end of file on from_helper_ can only mean
    // the helper has ended.
    pid_ = pid;
    to_helper_ = to_child[1];
    from_helper_ = from_child[0];

    std::string line;
    if (!read_line(from_helper_, pending_, line)) {
        fail("the helper " + std::string(QUORIX_TEST_POSTGRES) + " said nothing");
    }
    if (!line.starts_with("ready ")) {
        fail(line);
    }
    // The port follows the last space, and 6 is the length of "ready ". So "ready /tmp/a b 5433"
    // gives dir_ "/tmp/a b" and ports_[0] 5433.
    const auto space = line.rfind(' ');
    dir_ = line.substr(6, space - 6);
    ports_.push_back(static_cast<std::uint16_t>(std::strtoul(line.c_str() + space + 1, nullptr, 10)));
}

PostgresCluster::~PostgresCluster() {
    // The helper stops the cluster and removes it when its input ends.
    if (to_helper_ >= 0) {
        ::close(to_helper_);
    }
    // waitpid blocks until the helper has stopped and removed the cluster, which happens once
    // to_helper_ is closed above. EINTR is retried.
    if (pid_ > 0) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (from_helper_ >= 0) {
        ::close(from_helper_);
    }
}

// One request gets one answer, read through the shared pending_. Nothing here serializes calls
// from several threads.
std::string PostgresCluster::command(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    // Because SIGPIPE is ignored, a helper that has gone shows up as a short or failed write here.
    if (::write(to_helper_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        fail("the helper has gone");
    }
    std::string answer;
    if (!read_line(from_helper_, pending_, answer)) {
        fail("no answer to " + std::string(line));
    }
    // "ok" gives "", and "ok 1 5434" gives "1 5434". Anything else, such as "error not running",
    // throws with the command line.
    if (answer == "ok") {
        return "";
    }
    if (!answer.starts_with("ok ")) {
        fail(std::string(line) + ": " + answer);
    }
    return answer.substr(3);
}

// For example, ("stop", 1) sends "stop 1".
std::string PostgresCluster::command(std::string_view name, int server) {
    return command(std::string(name) + " " + std::to_string(server));
}

std::string PostgresCluster::create_database() {
    return command("database");
}

// The answer "1 5434" appends 5434 and returns 1. port(n) relies on ports_ growing in the same
// order as the helper numbers its servers.
int PostgresCluster::add_standby() {
    const std::string answer = command("standby"); // "<number> <port>"
    const auto space = answer.find(' ');
    ports_.push_back(static_cast<std::uint16_t>(std::strtoul(answer.c_str() + space + 1, nullptr, 10)));
    return std::stoi(answer.substr(0, space));
}

// The socket directory is used as the host, which libpq treats as a local socket. port() uses .at,
// so an unknown server number throws std::out_of_range.
std::string PostgresCluster::url(std::string_view database, int server) const {
    return "host=" + dir_ + " port=" + std::to_string(port(server)) +
           " user=quorix dbname=" + std::string(database);
}

std::string PostgresCluster::tcp_url(std::string_view database, std::string_view password) const {
    return "postgresql://quorix:" + std::string(password) + "@127.0.0.1:" + std::to_string(port()) + "/" +
           std::string(database);
}

std::string PostgresCluster::hosts_url(std::string_view database, const std::vector<int>& servers) const {
    std::string hosts;
    for (const int server : servers) {
        hosts += (hosts.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(port(server));
    }
    return "postgresql://quorix:" + std::string(test_password) + "@" + hosts + "/" + std::string(database);
}

// Each of these sends "<name> <server>" and throws on an error answer, for example stopping a
// server that is not running.
void PostgresCluster::stop(int server) {
    command("stop", server);
}

void PostgresCluster::start(int server) {
    command("start", server);
}

void PostgresCluster::restart(int server) {
    command("restart", server);
}

void PostgresCluster::kill(int server) {
    command("kill", server);
}

void PostgresCluster::promote(int server) {
    command("promote", server);
}

void PostgresCluster::pause(int server) {
    command("pause", server);
}

void PostgresCluster::resume(int server) {
    command("resume", server);
}

// The error text is copied before PQfinish, which frees the connection.
PgSession::PgSession(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) {
        const std::string error = PQerrorMessage(conn_);
        PQfinish(conn_);
        fail("cannot connect to " + url + ": " + error);
    }
    // The empty processor discards server notices that libpq would otherwise print to stderr.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
}

PgSession::~PgSession() {
    PQfinish(conn_);
}

void PgSession::exec(const std::string& sql) {
    query(sql);
}

// PQgetResult returns one result per statement, and the loop drains them all so the connection is
// ready for the next query. Rows are reset at each row-returning result, so "SELECT 1; SELECT 2,
// 3" returns {{"2","3"}}.
Rows PgSession::query(const std::string& sql) {
    if (PQsendQuery(conn_, sql.c_str()) != 1) {
        fail(sql + ": " + PQerrorMessage(conn_));
    }
    Rows rows;
    std::string error;
    while (PGresult* result = PQgetResult(conn_)) {
        const auto status = PQresultStatus(result);
        if (status == PGRES_TUPLES_OK) {
            rows.clear();
            for (int row = 0; row < PQntuples(result); ++row) {
                auto& out = rows.emplace_back();
                for (int column = 0; column < PQnfields(result); ++column) {
                    out.emplace_back(PQgetisnull(result, row, column) != 0 ? "NULL"
                                                                           : PQgetvalue(result, row, column));
                }
            }
        } else if (status != PGRES_COMMAND_OK && error.empty()) {
            // Only the first error message is kept.
            error = PQresultErrorMessage(result);
        }
        PQclear(result);
    }
    if (!error.empty()) {
        fail(sql + ": " + error);
    }
    return rows;
}

// The query must give exactly one row with one column. std::stoll throws std::invalid_argument on
// text such as "NULL".
std::int64_t PgSession::query_int(const std::string& sql) {
    const Rows rows = query(sql);
    if (rows.size() != 1 || rows[0].size() != 1) {
        fail(sql + ": expected one value");
    }
    return std::stoll(rows[0][0]);
}

} // namespace quorix::testing
