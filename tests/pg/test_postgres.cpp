// quorix_test_postgres: a PostgreSQL cluster for one test program. It makes
// the cluster in a temporary directory (initdb), starts the server on a free
// loopback port with its socket in that directory, as the `postgres` user
// when started by root, and stops it and removes the directory when its
// standard input ends: when the test program closes it, or dies.
//
// Started with the argument "durable", a commit waits until its WAL is
// written (and, once there is a standby, until the standby has it); without
// it commits wait for nothing, which is faster and all most tests need.
// Either way nothing is synced to disk: the tests never crash the machine.
//
// Its first line on standard output is "ready <socket directory> <port>",
// or "error <text>" (and it exits). Then it takes commands, one per line on
// standard input, and answers each with "ok", "ok <value>" or "error <text>".
// Servers are numbered: 0 is the one initdb made, the first standby is 1.
// A command without a number is for server 0.
//   database     creates a new, empty database on server 0 and answers its name
//   standby      makes a standby of server 0 (pg_basebackup -R) on a free port,
//                starts it and makes it synchronous: server 0's commits wait
//                until it has them; answers "<number> <port>"
//   stop [n]     a fast shutdown of the server (its connections end)
//   start [n]    starts it again, on the same port and data
//   restart [n]  pg_ctl restart: a fast shutdown, then a start
//   kill [n]     SIGKILL to the server and every process it started, as if
//                its machine had died
//   promote [n]  pg_ctl promote: the standby becomes a primary (answers once
//                it takes writes)
//   pause [n]    stops every process of the server (SIGSTOP): it hangs
//   resume [n]   lets them go on (SIGCONT)
//
// Local connections are trusted; connections over TCP need the password of
// the user `quorix`, which test_password is.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libpq-fe.h>

#include "pg_test_settings.hpp"

namespace {

using namespace std::chrono_literals;

volatile std::sig_atomic_t ending = 0;

void on_signal(int) {
    ending = 1;
}

struct Failure {
    std::string text;
};

std::string last_lines(const std::string& path, std::size_t count) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    std::string out;
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
        out += (out.empty() ? "" : " | ") + lines[i];
    }
    return out;
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        throw Failure{std::string("no free port: ") + std::strerror(errno)};
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The processes that `parent` started, as /proc lists them now.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) {
            continue;
        }
        // pid (name) state ppid ...; the name may hold blanks and parentheses.
        std::istringstream rest(line.substr(line.rfind(')') + 1));
        std::string state;
        pid_t ppid = 0;
        if (rest >> state >> ppid && ppid == parent) {
            children.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
        }
    }
    return children;
}

// Reaps `pid` once it has ended; false when it has not within `limit`. A
// process that is not a child of this one is not waited for.
bool reap(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD)) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
}

class Cluster {
public:
    explicit Cluster(bool durable) : durable_(durable) {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorix-pg-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw Failure{std::string("mkdtemp: ") + std::strerror(errno)};
        }
        dir_ = pattern;
        // PostgreSQL refuses to run as root.
        if (::geteuid() == 0) {
            const passwd* user = ::getpwnam("postgres");
            if (user == nullptr) {
                throw Failure{"running as root, and there is no user postgres to run PostgreSQL as"};
            }
            uid_ = user->pw_uid;
            gid_ = user->pw_gid;
            if (::chown(dir_.c_str(), uid_, gid_) != 0) {
                throw Failure{std::string("chown: ") + std::strerror(errno)};
            }
        }
        const std::string password_file = dir_ + "/password";
        std::ofstream(password_file) << quorix::testing::test_password << "\n";
        if (uid_ != 0 && ::chown(password_file.c_str(), uid_, gid_) != 0) {
            throw Failure{std::string("chown: ") + std::strerror(errno)};
        }
        servers_.push_back(Server{dir_ + "/data", dir_ + "/postgres.log"});
        const int status = run({bin("initdb"), "-D", servers_[0].data, "-U", "quorix", "-E", "UTF8",
                                "--locale=C", "--auth-local=trust", "--auth-host=scram-sha-256",
                                "--pwfile=" + password_file, "--no-sync", "--no-instructions"},
                               dir_ + "/initdb.log");
        if (status != 0) {
            throw Failure{"initdb failed: " + last_lines(dir_ + "/initdb.log", 5)};
        }
        start_on_a_free_port(0);
    }

    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    ~Cluster() {
        for (Server& server : servers_) {
            if (server.pid > 0) {
                signal_all(server, SIGCONT);
                ::kill(server.pid, SIGQUIT); // immediate shutdown: nothing is kept
                wait_exit(server, 10s);
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    [[nodiscard]] const std::string& dir() const { return dir_; }
    [[nodiscard]] std::uint16_t port() const { return servers_[0].port; }

    void start(std::size_t n) {
        Server& server = at(n);
        if (server.pid > 0) {
            throw Failure{"already running"};
        }
        std::vector<std::string> args = {bin("postgres"),
                                         "-D",
                                         server.data,
                                         "-p",
                                         std::to_string(server.port),
                                         "-k",
                                         dir_,
                                         "-c",
                                         "listen_addresses=127.0.0.1",
                                         "-c",
                                         "fsync=off",
                                         "-c",
                                         "max_connections=200"};
        if (!durable_) {
            args.insert(args.end(), {"-c", "synchronous_commit=off", "-c", "full_page_writes=off"});
        }
        server.pid = spawn(args, server.log, true);
        wait_ready(server);
    }

    void stop(std::size_t n) {
        Server& server = running(n);
        signal_all(server, SIGCONT);
        ::kill(server.pid, SIGINT); // fast shutdown
        if (!wait_exit(server, 30s)) {
            throw Failure{"postgres did not stop"};
        }
    }

    void restart(std::size_t n) {
        Server& server = running(n);
        const pid_t before = server.pid;
        // pg_ctl starts the new server on the options the old one recorded.
        if (run({bin("pg_ctl"), "restart", "-D", server.data, "-m", "fast", "-w", "-t", "60", "-l",
                 server.log},
                dir_ + "/pg_ctl.log") != 0) {
            throw Failure{"pg_ctl restart failed: " + last_lines(dir_ + "/pg_ctl.log", 3)};
        }
        reap(before, 10s);
        // Its child, which this process inherits (it is the subreaper).
        std::ifstream pid_file(server.data + "/postmaster.pid");
        if (!(pid_file >> server.pid)) {
            server.pid = -1;
            throw Failure{"no postmaster.pid after pg_ctl restart"};
        }
        wait_ready(server);
    }

    void kill(std::size_t n) {
        Server& server = running(n);
        // Stopped first, the server cannot start processes while they go.
        ::kill(server.pid, SIGSTOP);
        const std::vector<pid_t> children = children_of(server.pid);
        ::kill(server.pid, SIGKILL);
        for (const pid_t child : children) {
            ::kill(child, SIGKILL);
        }
        reap(server.pid, 10s);
        server.pid = -1;
        for (const pid_t child : children) {
            reap(child, 10s);
        }
    }

    void promote(std::size_t n) {
        const Server& server = running(n);
        if (run({bin("pg_ctl"), "promote", "-D", server.data, "-w", "-t", "60"}, dir_ + "/pg_ctl.log") != 0) {
            throw Failure{"pg_ctl promote failed: " + last_lines(dir_ + "/pg_ctl.log", 3)};
        }
    }

    void signal(std::size_t n, int signal) { signal_all(running(n), signal); }

    // A synchronous standby of server 0: its number and port.
    std::string add_standby() {
        const std::size_t n = servers_.size();
        const std::string name = "standby" + std::to_string(n);
        servers_.push_back(Server{dir_ + "/" + name, dir_ + "/" + name + ".log"});
        const Server& primary = running(0);
        if (run({bin("pg_basebackup"), "-h", dir_, "-p", std::to_string(primary.port), "-U", "quorix", "-D",
                 servers_[n].data, "-R", "-X", "stream", "--checkpoint=fast", "--no-sync"},
                servers_[n].log) != 0) {
            throw Failure{"pg_basebackup failed: " + last_lines(servers_[n].log, 5)};
        }
        start_on_a_free_port(n);
        // Set on the primary only, after the copy: a standby promoted with it
        // would wait for a standby of its own that does not exist.
        const std::string on_primary = conninfo(primary, "postgres");
        exec(on_primary, "ALTER SYSTEM SET synchronous_standby_names = '*'");
        exec(on_primary, "SELECT pg_reload_conf()");
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (value(on_primary, "SELECT count(*) FROM pg_stat_replication WHERE sync_state = 'sync'") !=
               "1") {
            if (std::chrono::steady_clock::now() > deadline) {
                throw Failure{"the standby did not become synchronous: " + last_lines(servers_[n].log, 5)};
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::to_string(n) + " " + std::to_string(servers_[n].port);
    }

    std::string create_database() {
        const std::string name = "t" + std::to_string(++databases_);
        exec(conninfo(running(0), "postgres"), "CREATE DATABASE " + name);
        return name;
    }

private:
    struct Server {
        std::string data; // its data directory
        std::string log;
        std::uint16_t port = 0;
        pid_t pid = -1;
    };

    static std::string bin(const std::string& name) { return std::string(QUORIX_PG_BINDIR) + "/" + name; }

    Server& at(std::size_t n) {
        if (n >= servers_.size()) {
            throw Failure{"no server " + std::to_string(n)};
        }
        return servers_[n];
    }

    Server& running(std::size_t n) {
        Server& server = at(n);
        if (server.pid <= 0) {
            throw Failure{"not running"};
        }
        return server;
    }

    [[nodiscard]] std::string conninfo(const Server& server, const std::string& database) const {
        return "host=" + dir_ + " port=" + std::to_string(server.port) + " dbname=" + database +
               " user=quorix";
    }

    // Runs a statement; throws its error.
    static void exec(const std::string& conninfo, const std::string& sql) { value(conninfo, sql); }

    // The first value of a statement's result ("" when none); throws its error.
    static std::string value(const std::string& conninfo, const std::string& sql) {
        PGconn* conn = PQconnectdb(conninfo.c_str());
        PGresult* result = PQexec(conn, sql.c_str());
        const auto status = PQresultStatus(result);
        std::string error = PQerrorMessage(conn);
        std::string out;
        if (status == PGRES_TUPLES_OK && PQntuples(result) > 0) {
            out = PQgetvalue(result, 0, 0);
        }
        PQclear(result);
        PQfinish(conn);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            std::replace(error.begin(), error.end(), '\n', ' ');
            throw Failure{sql + ": " + error};
        }
        return out;
    }

    void start_on_a_free_port(std::size_t n) {
        for (int attempt = 0;; ++attempt) {
            servers_[n].port = free_port();
            try {
                start(n);
                return;
            } catch (const Failure&) {
                if (attempt == 3) {
                    throw;
                }
            }
        }
    }

    void wait_ready(Server& server) {
        const std::string ping = conninfo(server, "postgres");
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (PQping(ping.c_str()) != PQPING_OK) {
            int status = 0;
            if (::waitpid(server.pid, &status, WNOHANG) == server.pid) {
                server.pid = -1;
                throw Failure{"postgres ended: " + last_lines(server.log, 5)};
            }
            if (std::chrono::steady_clock::now() > deadline) {
                throw Failure{"postgres did not start: " + last_lines(server.log, 5)};
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    // The server and every process it started (each backend leads a
    // session of its own, so they share no process group).
    static void signal_all(const Server& server, int signal) {
        if (server.pid <= 0 || ::kill(server.pid, signal) != 0) {
            throw Failure{"not running"};
        }
        for (const pid_t child : children_of(server.pid)) {
            ::kill(child, signal);
        }
    }

    // Runs `args` as the cluster's user, output to `log`, in a process group
    // of its own when `group`; returns the child.
    pid_t spawn(const std::vector<std::string>& args, const std::string& log, bool group) const {
        std::vector<char*> argv;
        std::vector<std::string> copies = args;
        for (auto& arg : copies) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0) {
            throw Failure{std::string("fork: ") + std::strerror(errno)};
        }
        if (pid == 0) {
            if (group) {
                ::setpgid(0, 0);
            }
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd >= 0) {
                ::fchown(fd, uid_, gid_);
                ::dup2(fd, STDOUT_FILENO);
                ::dup2(fd, STDERR_FILENO);
            }
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, STDIN_FILENO);
            if (uid_ != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0)) {
                ::_exit(126);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        return pid;
    }

    int run(const std::vector<std::string>& args, const std::string& log) const {
        const pid_t pid = spawn(args, log, false);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static bool wait_exit(Server& server, std::chrono::seconds limit) {
        const bool ended = reap(server.pid, limit);
        if (!ended) {
            ::kill(-server.pid, SIGKILL);
            ::waitpid(server.pid, nullptr, 0);
        }
        server.pid = -1;
        return ended;
    }

    bool durable_;
    std::string dir_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::vector<Server> servers_;
    int databases_ = 0;
};

void answer(const std::string& line) {
    std::cout << line << std::endl;
}

// "command" or "command <n>": the command and the server's number.
std::pair<std::string, std::size_t> parse(const std::string& line) {
    const auto space = line.find(' ');
    if (space == std::string::npos) {
        return {line, 0};
    }
    return {line.substr(0, space), static_cast<std::size_t>(std::stoul(line.substr(space + 1)))};
}

} // namespace

int main(int argc, char** argv) {
    // The test program's end closes standard input; a signal ends it as well,
    // and either way the cluster is removed.
    struct sigaction action {};
    action.sa_handler = on_signal;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);
    // A server that pg_ctl starts outlives pg_ctl; this process inherits it,
    // and the processes of a killed server, so that it can wait for them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    const bool durable = argc > 1 && std::string_view(argv[1]) == "durable";
    std::unique_ptr<Cluster> cluster;
    try {
        cluster = std::make_unique<Cluster>(durable);
    } catch (const Failure& failure) {
        answer("error " + failure.text);
        return 1;
    }
    answer("ready " + cluster->dir() + " " + std::to_string(cluster->port()));

    std::string line;
    while (ending == 0 && std::getline(std::cin, line)) {
        try {
            const auto [command, n] = parse(line);
            if (command == "database") {
                answer("ok " + cluster->create_database());
            } else if (command == "standby") {
                answer("ok " + cluster->add_standby());
            } else if (command == "stop") {
                cluster->stop(n);
                answer("ok");
            } else if (command == "start") {
                cluster->start(n);
                answer("ok");
            } else if (command == "restart") {
                cluster->restart(n);
                answer("ok");
            } else if (command == "kill") {
                cluster->kill(n);
                answer("ok");
            } else if (command == "promote") {
                cluster->promote(n);
                answer("ok");
            } else if (command == "pause") {
                cluster->signal(n, SIGSTOP);
                answer("ok");
            } else if (command == "resume") {
                cluster->signal(n, SIGCONT);
                answer("ok");
            } else {
                answer("error unknown command: " + line);
            }
        } catch (const Failure& failure) {
            answer("error " + failure.text);
        } catch (const std::exception& error) {
            answer("error " + line + ": " + error.what());
        }
    }
    return 0;
}
