#pragma once
// End-to-end test harness: starts the real `quorix` binary and talks raw HTTP
// to it over POSIX sockets (no HTTP library on the client side, so the tests
// see exactly the bytes the server writes).
//
// Typical use:
//     e2e::TempDir dir;
//     auto server = e2e::ServerProcess::start({"--db-path", dir.file("app.db")}, {}, dir.path());
//     e2e::Client client(server->port());
//     client.send("GET /health HTTP/1.1\r\nhost: x\r\n\r\n");
//     auto answer = client.read_answer();   // status, headers, body by content-length
//
// Failures to start or connect throw std::runtime_error, which GoogleTest
// reports as a test failure with the message.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <sys/types.h>

namespace quorix::e2e {

using namespace std::chrono_literals;

// Path of the binary under test (set by the build).
const char* quorix_binary();
// Path of the same server with deadlines given on its command line
// (deadline_server.cpp), for tests that cannot wait 30 seconds per case.
const char* deadline_server_binary();

// Whether freed memory leaves a process's resident set, as in a normal build.
// The sanitizers' allocators keep it (in quarantine, or for reuse), so tests
// of memory that returns to its baseline only hold without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool freed_memory_is_returned = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool freed_memory_is_returned = false;
#else
inline constexpr bool freed_memory_is_returned = true;
#endif
#else
inline constexpr bool freed_memory_is_returned = true;
#endif

// A fresh directory under the system's temporary directory, removed with its
// contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::string& path() const noexcept { return path_; }
    // path()/name
    [[nodiscard]] std::string file(std::string_view name) const;

private:
    std::string path_;
};

bool file_exists(const std::string& path);

// A loopback TCP port that was free a moment ago.
std::uint16_t free_port();

// A loopback TCP port in use: listened on (nothing accepts) while it lives.
class BusyPort {
public:
    BusyPort();
    BusyPort(const BusyPort&) = delete;
    BusyPort& operator=(const BusyPort&) = delete;
    ~BusyPort();
    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// Raises this process's soft limit of open files to `wanted`, or to the hard
// limit if that is lower; returns the soft limit now in force. Children
// started afterwards inherit it.
std::uint64_t raise_open_file_limit(std::uint64_t wanted);

// ------------------------------------------------------------------ HTTP client

struct Answer {
    std::string status_line; // without the line end
    std::string version;     // "HTTP/1.1"
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers; // in order, as sent
    std::string body;

    // Value of the first field of that name (ASCII case ignored).
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    [[nodiscard]] std::size_t count(std::string_view name) const;
    // "name: value" lines joined by "\n", for failure messages.
    [[nodiscard]] std::string describe() const;
};

class Client {
public:
    // Connects to host:port (numeric IPv4 or IPv6 address). A `receive_buffer`
    // other than 0 sets the socket's receive buffer (SO_RCVBUF) before it
    // connects, so that the server can send only that much ahead of reads.
    explicit Client(std::uint16_t port, const std::string& host = "127.0.0.1", int receive_buffer = 0);
    // A TCP socket made before it is connected, so that a test can connect
    // while the process has no descriptor left to make one.
    struct Socket {
        int fd = -1;
        static Socket make(); // IPv4
    };
    // Connects `socket` to 127.0.0.1:port and owns it from then on.
    Client(Socket socket, std::uint16_t port);
    ~Client();
    Client(Client&& other) noexcept;
    Client& operator=(Client&&) = delete;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends all bytes. Returns false if the peer has gone away.
    bool send(std::string_view bytes);
    // Reads one answer: head, then a body of content-length bytes (none for
    // 1xx/204/304 or when `head_request`). nullopt when the connection ends
    // or nothing complete arrives within `timeout`.
    std::optional<Answer> read_answer(std::chrono::milliseconds timeout = 10s, bool head_request = false);
    // Everything that arrives until the peer closes (bytes left over from
    // earlier reads included). nullopt if it stays open past `timeout`.
    std::optional<std::string> read_until_closed(std::chrono::milliseconds timeout = 10s);
    // True when the peer closes (or resets) within `timeout` without sending
    // anything more.
    bool closed_without_bytes(std::chrono::milliseconds timeout = 10s);
    // True when nothing arrives and the connection stays open for `duration`.
    bool stays_silent(std::chrono::milliseconds duration);
    void shutdown_write();
    // From now on every read first waits this long: a slow but steady reader.
    void pause_before_reads(std::chrono::milliseconds pause) { read_pause_ = pause; }
    [[nodiscard]] int fd() const noexcept { return fd_; }
    // This end's "127.0.0.1:port", as the server sees it.
    [[nodiscard]] std::string local_address() const;

private:
    void connect_to(const sockaddr_storage& address, socklen_t length, const std::string& text);
    // Reads more bytes into pending_: >0 bytes read, 0 closed, -1 timeout.
    int fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string pending_;
    std::chrono::milliseconds read_pause_{0};
};

// Sends `request` on a new connection and reads one answer.
std::optional<Answer> exchange(std::uint16_t port, std::string_view request);

// "GET <target> HTTP/1.1" with a host field and the extra fields given.
std::string get_request(std::string_view target, std::string_view extra_fields = {});

// ------------------------------------------------------------------ processes

// Environment changes for a child: a value sets the variable, nullopt unsets
// it. HOST, PORT, DB_PATH, QUORIX_LOG, QUORIX_METRICS and QUORIX_DATABASE_URL
// are always unset unless given here.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct ProcessResult {
    int exit_status = -1; // -1: killed after the timeout or by a signal
    std::string out;
    std::string err;
};

// Runs the binary (or `binary`) with `args` (argv[0] is added) in `cwd`
// until it exits.
ProcessResult run_to_exit(const std::vector<std::string>& args, const EnvChanges& env = {},
                          const std::string& cwd = ".", std::chrono::milliseconds timeout = 20s,
                          const char* binary = quorix_binary());

// The binary running as a server; killed on destruction.
class ServerProcess {
public:
    // Starts the binary and waits for its announcement line. Unless `args`
    // or `env` name a port, a free loopback port is added as --port (to
    // run with the default port, list PORT as unset in `env`); if another
    // process takes that port before the server binds it, the server is
    // started again on a new one, a few times at most. With
    // `open_file_limit`, the child's limit of open files (soft and hard) is
    // set to it between fork and exec. `binary` is the program to start.
    static std::unique_ptr<ServerProcess> start(std::vector<std::string> args, const EnvChanges& env = {},
                                                const std::string& cwd = ".",
                                                std::chrono::milliseconds timeout = 20s,
                                                std::optional<std::uint64_t> open_file_limit = std::nullopt,
                                                const char* binary = quorix_binary());
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    [[nodiscard]] const std::string& announcement() const noexcept { return announcement_; }
    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    // True while the process has not exited.
    bool running();
    // Descriptors the process has open now (/proc/<pid>/fd).
    [[nodiscard]] std::size_t open_files() const;
    // Its resident memory in bytes (VmRSS of /proc/<pid>/status).
    [[nodiscard]] std::size_t resident_bytes() const;
    // Ends the process at once with SIGKILL and reaps it, as a crash would.
    void kill();
    // Reads standard error until `done` holds for all that has come so far,
    // or `timeout` passes; returns all that has come.
    const std::string& read_err_until(const std::function<bool(std::string_view)>& done,
                                      std::chrono::milliseconds timeout = 10s);
    // Ends the process (kill) and returns all it wrote to standard error.
    const std::string& kill_and_read_err();

private:
    ServerProcess() = default;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::uint16_t port_ = 0;
    std::string announcement_;
    std::string err_; // standard error read so far
};

// The seed of a randomised test: QUORIX_TEST_SEED when set, else a fresh one.
std::uint64_t test_seed();
// "seed N (repeat with QUORIX_TEST_SEED=N)", for a trace around the test.
std::string seed_note(std::uint64_t seed);

} // namespace quorix::e2e
