// quorix_test_postgres: a PostgreSQL cluster for one test program. It makes
// the cluster in a temporary directory (initdb), starts the server on a free
// loopback port with its socket in that directory, as the `postgres` user
// when started by root, and stops it and removes the directory when its
// standard input ends: when the test program closes it, or dies.
//
// Its first line on standard output is "ready <socket directory> <port>",
// or "error <text>" (and it exits). Then it takes commands, one per line on
// standard input, and answers each with "ok", "ok <value>" or "error <text>":
//   database  creates a new, empty database and answers its name
//   stop      a fast shutdown of the server (its connections end)
//   start     starts it again, on the same port and data
//   pause     stops every server process (SIGSTOP): the database hangs
//   resume    lets them go on (SIGCONT)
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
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

class Cluster {
public:
    Cluster() {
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
        const int status = run({bin("initdb"), "-D", data(), "-U", "quorix", "-E", "UTF8", "--locale=C",
                                "--auth-local=trust", "--auth-host=scram-sha-256",
                                "--pwfile=" + password_file, "--no-sync", "--no-instructions"},
                               dir_ + "/initdb.log", false);
        if (status != 0) {
            throw Failure{"initdb failed: " + last_lines(dir_ + "/initdb.log", 5)};
        }
        for (int attempt = 0;; ++attempt) {
            port_ = free_port();
            try {
                start();
                break;
            } catch (const Failure&) {
                if (attempt == 3) {
                    throw;
                }
            }
        }
    }

    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    ~Cluster() {
        if (pid_ > 0) {
            signal_all(SIGCONT);
            ::kill(pid_, SIGQUIT); // immediate shutdown: nothing is kept
            wait_exit(10s);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    [[nodiscard]] const std::string& dir() const { return dir_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }

    void start() {
        if (pid_ > 0) {
            throw Failure{"already running"};
        }
        pid_ = spawn({bin("postgres"), "-D", data(), "-p", std::to_string(port_), "-k", dir_, "-c",
                      "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "synchronous_commit=off", "-c",
                      "full_page_writes=off", "-c", "max_connections=200"},
                     dir_ + "/postgres.log", true);
        const std::string conninfo =
            "host=" + dir_ + " port=" + std::to_string(port_) + " dbname=postgres user=quorix";
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (PQping(conninfo.c_str()) != PQPING_OK) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw Failure{"postgres ended: " + last_lines(dir_ + "/postgres.log", 5)};
            }
            if (std::chrono::steady_clock::now() > deadline) {
                throw Failure{"postgres did not start: " + last_lines(dir_ + "/postgres.log", 5)};
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    void stop() {
        if (pid_ <= 0) {
            throw Failure{"not running"};
        }
        signal_all(SIGCONT);
        ::kill(pid_, SIGINT); // fast shutdown
        if (!wait_exit(30s)) {
            throw Failure{"postgres did not stop"};
        }
    }

    // The server and every process it started (each backend leads a
    // session of its own, so they share no process group).
    void signal_all(int signal) const {
        if (pid_ <= 0 || ::kill(pid_, signal) != 0) {
            throw Failure{"not running"};
        }
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            if (!std::getline(stat, line)) {
                continue;
            }
            // pid (name) state ppid ...; the name may hold blanks and parentheses.
            std::istringstream rest(line.substr(line.rfind(')') + 1));
            std::string state;
            pid_t parent = 0;
            if (rest >> state >> parent && parent == pid_) {
                ::kill(static_cast<pid_t>(std::stol(entry.path().filename().string())), signal);
            }
        }
    }

    std::string create_database() {
        const std::string name = "t" + std::to_string(++databases_);
        const std::string conninfo =
            "host=" + dir_ + " port=" + std::to_string(port_) + " dbname=postgres user=quorix";
        PGconn* conn = PQconnectdb(conninfo.c_str());
        PGresult* result = PQexec(conn, ("CREATE DATABASE " + name).c_str());
        const bool done = PQresultStatus(result) == PGRES_COMMAND_OK;
        std::string error = PQerrorMessage(conn);
        PQclear(result);
        PQfinish(conn);
        if (!done) {
            std::replace(error.begin(), error.end(), '\n', ' ');
            throw Failure{"CREATE DATABASE: " + error};
        }
        return name;
    }

private:
    [[nodiscard]] std::string data() const { return dir_ + "/data"; }
    static std::string bin(const std::string& name) { return std::string(QUORIX_PG_BINDIR) + "/" + name; }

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

    int run(const std::vector<std::string>& args, const std::string& log, bool group) const {
        const pid_t pid = spawn(args, log, group);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    bool wait_exit(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return false;
    }

    std::string dir_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    int databases_ = 0;
};

void answer(const std::string& line) {
    std::cout << line << std::endl;
}

} // namespace

int main() {
    // The test program's end closes standard input; a signal ends it as well,
    // and either way the cluster is removed.
    struct sigaction action {};
    action.sa_handler = on_signal;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<Cluster> cluster;
    try {
        cluster = std::make_unique<Cluster>();
    } catch (const Failure& failure) {
        answer("error " + failure.text);
        return 1;
    }
    answer("ready " + cluster->dir() + " " + std::to_string(cluster->port()));

    std::string line;
    while (ending == 0 && std::getline(std::cin, line)) {
        try {
            if (line == "database") {
                answer("ok " + cluster->create_database());
            } else if (line == "stop") {
                cluster->stop();
                answer("ok");
            } else if (line == "start") {
                cluster->start();
                answer("ok");
            } else if (line == "pause") {
                cluster->signal_all(SIGSTOP);
                answer("ok");
            } else if (line == "resume") {
                cluster->signal_all(SIGCONT);
                answer("ok");
            } else {
                answer("error unknown command: " + line);
            }
        } catch (const Failure& failure) {
            answer("error " + failure.text);
        }
    }
    return 0;
}
