// The command at the process level: streams, exit statuses, the start-up
// order (database file before bind, nothing touched on a usage error), the
// announcement line and the failure reports.

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace quorix::e2e {
namespace {

// Every usage error report ends with this text.
const std::string usage_tail = "\n\nFor more information, try '--help'.\n";

// The help text must begin with the description and usage lines and list the port option. -h must
// print the same bytes as --help.
TEST(CommandLine, HelpAndVersionGoToStdoutWithStatus0) {
    TempDir dir;
    const auto long_help = run_to_exit({"--help"}, {}, dir.path());
    const auto short_help = run_to_exit({"-h"}, {}, dir.path());
    EXPECT_EQ(long_help.exit_status, 0);
    EXPECT_EQ(long_help.err, "");
    EXPECT_TRUE(long_help.out.starts_with("A web api server for vantor off-blockchain state management\n\n"
                                          "Usage: quorix [OPTIONS]\n\nOptions:\n"))
        << long_help.out;
    EXPECT_NE(long_help.out.find("      --port <PORT>        Port to run the server on [default: 3030]\n"),
              std::string::npos);
    EXPECT_EQ(short_help.out, long_help.out);
    EXPECT_EQ(short_help.exit_status, 0);

    // The default shown for --port follows PORT from the environment, so the help output reads the
    // environment.
    const auto with_port = run_to_exit({"--help"}, {{"PORT", "8080"}}, dir.path());
    EXPECT_NE(with_port.out.find("Port to run the server on [default: 8080]\n"), std::string::npos);

    for (const char* flag : {"-V", "--version"}) {
        const auto version = run_to_exit({flag}, {}, dir.path());
        EXPECT_EQ(version.exit_status, 0);
        EXPECT_EQ(version.out, "quorix 0.1\n");
        EXPECT_EQ(version.err, "");
    }
    // Neither help nor version creates the default database app.db in the working directory.
    EXPECT_FALSE(file_exists(dir.file("app.db")));
}

TEST(CommandLine, UsageErrorsExitWith2AndTouchNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
        EnvChanges env = {};
    };
    // The first case has no arguments. An invalid QUORIX_LOG from the environment is reported like
    // a bad argument, with the same exit status 2. 70000 is refused because it lies outside
    // 0..=65535.
    const std::vector<Case> cases = {
        {{},
         "error: invalid value 'all' for 'QUORIX_LOG': expected 'errors' or 'requests'" + usage_tail,
         {{"QUORIX_LOG", "all"}}},
        {{"--port", "abc"},
         "error: invalid value 'abc' for '--port <PORT>': invalid digit found in string" + usage_tail},
        {{"--port", "70000"},
         "error: invalid value '70000' for '--port <PORT>': 70000 is not in 0..=65535" + usage_tail},
        {{"--port"}, "error: a value is required for '--port <PORT>' but none was supplied" + usage_tail},
        {{"--foo"}, "error: unexpected argument '--foo' found\n\nUsage: quorix [OPTIONS]" + usage_tail},
        {{"--host", "a", "--host", "b"},
         "error: the argument '--host <HOST>' cannot be used multiple times\n\nUsage: quorix [OPTIONS]" +
             usage_tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        TempDir dir;
        const auto result = run_to_exit(c.args, c.env, dir.path());
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
        // Each case runs in its own directory, so the check sees only files created by that run.
        EXPECT_FALSE(file_exists(dir.file("app.db")));
    }
}

// Runs the binary expecting a start-up failure; returns its report.
ProcessResult expect_startup_failure(const std::vector<std::string>& args, const std::string& message,
                                     const std::string& cwd) {
    // A start-up failure exits with 101 and prints nothing on stdout. The report on stderr starts
    // at src/main.cpp, and the message is followed by ": " and its cause on the same line.
    auto result = run_to_exit(args, {}, cwd);
    EXPECT_EQ(result.exit_status, 101);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("thread 'main' failed at src/main.cpp:")) << result.err;
    EXPECT_NE(result.err.find("\n" + message + ": "), std::string::npos) << result.err;
    EXPECT_TRUE(
        result.err.ends_with("\nnote: run the program under a debugger (for example gdb) to obtain a call "
                             "trace\n"))
        << result.err;
    return result;
}

TEST(StartUp, BindFailuresLeaveTheNewDatabaseFileBehind) {
    // A port that is in use.
    const BusyPort busy;
    // busy keeps the port bound for the whole test, so the server's bind fails.
    const std::string busy_port = std::to_string(busy.port());

    struct Case {
        std::vector<std::string> args;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {{"--port", busy_port}, "Failed to bind to address: Address already in use"},
        {{"--host", "no-such-host.invalid", "--port", "3030"},
         "Failed to bind to address: failed to lookup address information: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        TempDir dir;
        auto args = c.args;
        // The database path is placed in the case's directory so its existence can be checked
        // after the failure.
        args.insert(args.end(), {"--db-path", dir.file("tasks.db")});
        const auto result = expect_startup_failure(args, "Failed to bind to address", dir.path());
        EXPECT_NE(result.err.find(c.cause), std::string::npos) << result.err;
        // The file exists although binding failed, which shows the database is created before the
        // bind.
        EXPECT_TRUE(file_exists(dir.file("tasks.db")));
    }
}

TEST(StartUp, DatabaseInAMissingDirectoryFailsBeforeBinding) {
    TempDir dir;
    const auto port = std::to_string(free_port());
    expect_startup_failure({"--db-path", dir.file("missing/tasks.db"), "--port", port},
                           "Failed to initialize database", dir.path());
    // The missing directory is not created to hold the database.
    EXPECT_FALSE(file_exists(dir.file("missing")));
}

TEST(StartUp, AnnouncesTheSettingsAndServesThere) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        EnvChanges env;
        std::string connect_host;
        // connect_host is where the client connects, which can differ from the announced host, as
        // in the localhost case.
        std::string shown; // host:port as announced, {port} for the port
    };
    const std::string port = std::to_string(free_port());
    const std::string other = std::to_string(free_port());
    const std::vector<Case> cases = {
        {"PORT from the environment", {}, {{"PORT", port}}, "127.0.0.1", "127.0.0.1:" + port},
        {"--port wins over PORT", {"--port", port}, {{"PORT", other}}, "127.0.0.1", "127.0.0.1:" + port},
        {"HOST from the environment",
         {"--port", port},
         {{"HOST", "127.0.0.1"}},
         "127.0.0.1",
         "127.0.0.1:" + port},
        {"--host wins over HOST",
         {"--host", "127.0.0.1", "--port", port},
         {{"HOST", "no-such-host.invalid"}},
         "127.0.0.1",
         "127.0.0.1:" + port},
        {"resolved name", {"--host", "localhost", "--port", port}, {}, "127.0.0.1", "localhost:" + port},
        {"IPv6 without brackets", {"--host", "::1", "--port", port}, {}, "::1", "::1:" + port},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto args = c.args;
        auto env = c.env;
        // No case sets DB_PATH, so --db-path into the case's directory is always appended.
        if (env.count("DB_PATH") == 0) {
            args.insert(args.end(), {"--db-path", dir.file("tasks.db")});
        }
        const auto server = ServerProcess::start(args, env, dir.path());
        // The host is announced as given, a name unresolved and an IPv6 address without brackets,
        // as in ::1:<port>.
        EXPECT_EQ(server->announcement(), "Server running on http://" + c.shown + "\n");
        Client client(server->port(), c.connect_host);
        client.send(get_request("/health"));
        const auto answer = client.read_answer();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, 200);
        EXPECT_TRUE(file_exists(dir.file("tasks.db")));
    }
}

TEST(StartUp, DatabasePathFromTheEnvironmentAndTheCommandLine) {
    TempDir dir;
    {
        // DB_PATH alone decides the file when no --db-path is given.
        const auto server = ServerProcess::start({}, {{"DB_PATH", dir.file("env.db")}}, dir.path());
        EXPECT_TRUE(file_exists(dir.file("env.db")));
    }
    {
        const auto server = ServerProcess::start({"--db-path", dir.file("cli.db")},
                                                 {{"DB_PATH", dir.file("unused.db")}}, dir.path());
        EXPECT_TRUE(file_exists(dir.file("cli.db")));
        // --db-path wins over DB_PATH, and the path from the environment is not created.
        EXPECT_FALSE(file_exists(dir.file("unused.db")));
    }
}

// "Max open files" of /proc/<pid>/limits: the soft and the hard limit.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
    // A line such as "Max open files  1024  4096  files" becomes the pair ("1024", "4096") once
    // the label is cut off. If no such line is found, an empty pair is returned.
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.starts_with("Max open files")) {
            std::istringstream fields(line.substr(std::string_view("Max open files").size()));
            std::pair<std::string, std::string> out;
            fields >> out.first >> out.second;
            return out;
        }
    }
    return {};
}

TEST(StartUp, RaisesTheSoftOpenFileLimitToTheHardOne) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Skipped when the hard limit is at most 64, because the soft limit could not then be set
    // below it.
    if (saved.rlim_max <= 64) {
        GTEST_SKIP() << "the hard limit of open files is too low to lower the soft one";
    }
    // The server inherits a soft limit below the hard one.
    rlimit lowered = saved;
    // The server process inherits this lowered soft limit from the test process.
    lowered.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    TempDir dir;
    std::unique_ptr<ServerProcess> server;
    // If start throws, the limit is restored first, so later tests do not run with the lowered
    // soft limit.
    try {
        server = ServerProcess::start({"--db-path", dir.file("tasks.db")}, {}, dir.path());
    } catch (...) {
        ::setrlimit(RLIMIT_NOFILE, &saved);
        throw;
    }
    // Restored as soon as the server is running; the server keeps its own limits.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    const auto [soft, hard] = open_file_limits(server->pid());
    EXPECT_EQ(soft, hard);
    // The soft limit was raised above the inherited 64 up to the hard one.
    EXPECT_NE(soft, "64");
    EXPECT_EQ(server->announcement(),
              "Server running on http://127.0.0.1:" + std::to_string(server->port()) + "\n");
}

TEST(StartUp, PortZeroIsAnnouncedAsGiven) {
    TempDir dir;
    const auto server = ServerProcess::start({"--port", "0", "--host", "localhost"}, {}, dir.path());
    // With port 0, the announcement shows 0 and not the port actually taken.
    EXPECT_EQ(server->announcement(), "Server running on http://localhost:0\n");
    EXPECT_TRUE(file_exists(dir.file("app.db"))); // the default path, in the working directory
}

TEST(StartUp, DefaultsListenOnLoopbackPort3030) {
    // Port 3030 is shared with anyone else on this machine: only run when free.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(3030);
    const bool free = ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(probe);
    if (!free) {
        GTEST_SKIP() << "port 3030 is in use";
    }
    TempDir dir;
    // PORT is removed from the environment so that the default 3030 applies.
    const auto server = ServerProcess::start({}, {{"PORT", std::nullopt}}, dir.path());
    EXPECT_EQ(server->announcement(), "Server running on http://127.0.0.1:3030\n");
    EXPECT_TRUE(file_exists(dir.file("app.db")));
    const auto answer = exchange(3030, get_request("/health"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
}

} // namespace
} // namespace quorix::e2e
