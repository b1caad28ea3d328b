/*
 * Runs the server binary and other programs as child processes for end-to-end tests and talks
 * HTTP/1.1 to them over raw TCP sockets, along with temporary directories, loopback ports and the
 * open-file limit. `spawn` builds each child's argv and environment before forking and hands back
 * pipes for its stdout and stderr; `ServerProcess::start` counts the server as up once it writes a
 * first line to stdout, and keeps its stderr in `err_` for later reads. A `Client` appends
 * received bytes to `pending_`, so whatever arrives past one answer stays there for the next
 * `read_answer` or `read_until_closed`. Every wait is bounded by a deadline on the steady clock,
 * and a wait that runs past it is reported as a failure.
 */
#include "harness.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cli_common/ascii.hpp>

// The parent's environment, which `spawn` copies as the base of every child's.
extern char** environ;

namespace quorix::e2e {

using Clock = std::chrono::steady_clock;

// `execve` does not search PATH, so the bare fallback name resolves against the child's working
// directory, which `spawn` sets before it execs.
const char* quorix_binary() {
#ifdef QUORIX_BINARY
    return QUORIX_BINARY;
#else
    return "quorix";
#endif
}

const char* deadline_server_binary() {
#ifdef QUORIX_DEADLINE_SERVER
    return QUORIX_DEADLINE_SERVER;
#else
    return "quorix_deadline_server";
#endif
}

namespace {

// Appends `strerror(errno)`, so it has to be called before anything else changes errno; that is
// why `connect_to` saves errno around its `close`.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Clamped at zero: after the deadline, `poll` gets 0 and returns at once, where a negative value
// would make it wait forever.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, left));
}

// Waits until `fd` is readable; false on timeout.
bool wait_readable(int fd, Clock::time_point deadline) {
    // On EINTR the loop polls again with the time that is left. `poll` also returns a positive
    // count for POLLHUP or POLLERR, so "readable" includes a closed peer, which the following read
    // reports as end of stream.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, remaining_ms(deadline));
        if (rc > 0) {
            return true;
        }
        if (rc == 0) {
            return false;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

} // namespace

// ------------------------------------------------------------------ files

TempDir::TempDir() {
    // `mkdtemp` overwrites the XXXXXX in place in the string's buffer, so `pattern` holds the
    // created path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "quorix-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail("mkdtemp");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // Passing an error_code keeps `remove_all` from throwing inside a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(std::string_view name) const {
    return path_ + "/" + std::string(name);
}

bool file_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

namespace {

// A socket bound to a loopback port the system chose, and that port.
int bind_loopback(std::uint16_t& port) {
    // Binding to port 0 lets the kernel pick a free port, and `getsockname` reads back which one
    // it picked.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail("socket");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t length = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        ::close(fd);
        fail("bind");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

} // namespace

// The socket is closed before this returns, so the port is only known to be free at that moment;
// `ServerProcess::start` retries when a server loses the race for it.
std::uint16_t free_port() {
    std::uint16_t port = 0;
    ::close(bind_loopback(port));
    return port;
}

// Holds the port bound and listening until destruction, so any other attempt to bind it fails for
// that whole time.
BusyPort::BusyPort() : fd_(-1) {
    fd_ = bind_loopback(port_);
    if (::listen(fd_, 1) != 0) {
        ::close(fd_);
        fail("listen");
    }
}

BusyPort::~BusyPort() {
    ::close(fd_);
}

// Raises only the soft limit, capped at the hard one, and returns the soft limit that applies
// afterwards. For example, soft 1024, hard 4096 and wanted 10000 gives 4096; a soft limit already
// at or above `wanted` is returned unchanged.
std::uint64_t raise_open_file_limit(std::uint64_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        fail("getrlimit");
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            fail("setrlimit");
        }
    }
    return limit.rlim_cur;
}

// ------------------------------------------------------------------ client

std::optional<std::string> Answer::header(std::string_view name) const {
    // Header names are compared without case, and the first match wins; `count` below reports how
    // many times a field was repeated.
    for (const auto& [n, v] : headers) {
        if (cli_common::ascii::equal_ignoring_case(n, name)) {
            return v;
        }
    }
    return std::nullopt;
}

std::size_t Answer::count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
        return cli_common::ascii::equal_ignoring_case(h.first, name);
    }));
}

// Only the first 200 bytes of the body are included, so failure messages stay short.
std::string Answer::describe() const {
    std::string out = status_line + "\n";
    for (const auto& [n, v] : headers) {
        out += n + ": " + v + "\n";
    }
    out += '\n';
    out += body.substr(0, 200);
    return out;
}

// `host` must be a numeric IPv4 or IPv6 address, because no name resolution is done. A receive
// buffer size is set before connecting, so it applies from the start of the connection.
Client::Client(std::uint16_t port, const std::string& host, int receive_buffer) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    } else {
        throw std::runtime_error("not a numeric address: " + host);
    }
    fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        fail("socket");
    }
    if (receive_buffer > 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    connect_to(storage, length, host + ":" + std::to_string(port));
}

// Returns an unconnected IPv4 socket, so a caller can set options on it before `Client(Socket,
// port)` takes over the descriptor and connects it to loopback.
Client::Socket Client::Socket::make() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail("socket");
    }
    return Socket{fd};
}

Client::Client(Socket socket, std::uint16_t port) : fd_(socket.fd) {
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect_to(storage, sizeof(sockaddr_in), "127.0.0.1:" + std::to_string(port));
}

// On failure the descriptor is closed and set to -1 so the destructor does not close it a second
// time. TCP_NODELAY makes small requests go out at once instead of being held back by Nagle's
// algorithm.
void Client::connect_to(const sockaddr_storage& address, socklen_t length, const std::string& text) {
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int saved = errno;
        ::close(fd_);
        fd_ = -1;
        errno = saved;
        fail("connect to " + text);
    }
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Client::~Client() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// The source's descriptor is set to -1, so only one of the two objects ever closes it.
Client::Client(Client&& other) noexcept
    : fd_(other.fd_), pending_(std::move(other.pending_)), read_pause_(other.read_pause_) {
    other.fd_ = -1;
}

// Loops until every byte is sent, because `send` may accept only part of the buffer. MSG_NOSIGNAL
// turns a write to a closed peer into a false return instead of a SIGPIPE that would end the test
// process.
bool Client::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Returns -1 on timeout, 0 when the peer closed or reset or `recv` failed, and 1 after appending
// at most 16 KiB to `pending_`. A nonzero `read_pause_` sleeps before every read, which slows the
// reader down.
int Client::fill(Clock::time_point deadline) {
    if (read_pause_.count() > 0) {
        std::this_thread::sleep_for(read_pause_);
    }
    if (!wait_readable(fd_, deadline)) {
        return -1;
    }
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return 0; // closed or reset
        }
        pending_.append(chunk, static_cast<std::size_t>(n));
        return 1;
    }
}

// Assumes an IPv4 loopback socket, because the host part is fixed.
std::string Client::local_address() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// Parses the head up to the first blank line. The status is the number after the first space, so
// "HTTP/1.1 201 Created" gives 201. Each header is split at its first colon and leading spaces are
// dropped from the value; a line with no colon becomes a name with an empty value. Only
// Content-Length sets the body's size, so an answer without it has an empty body. Bytes past the
// body stay in `pending_`.
std::optional<Answer> Client::read_answer(std::chrono::milliseconds timeout, bool head_request) {
    const auto deadline = Clock::now() + timeout;
    std::size_t head_end = std::string::npos;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (fill(deadline) <= 0) {
            return std::nullopt;
        }
    }
    Answer answer;
    const std::string head = pending_.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    answer.status_line = head.substr(0, line_end);
    const auto first_space = answer.status_line.find(' ');
    answer.version = answer.status_line.substr(0, first_space);
    if (first_space != std::string::npos) {
        answer.status = std::atoi(answer.status_line.c_str() + first_space + 1);
    }
    // `head` stops just before the final CRLFCRLF, so the last header line is reached when `find`
    // returns npos.
    while (line_end != std::string::npos && line_end < head.size()) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line =
            head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const auto colon = line.find(':');
        std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') {
            value.erase(value.begin());
        }
        answer.headers.emplace_back(line.substr(0, colon), value);
    }
    pending_.erase(0, head_end + 4);

    std::size_t length = 0;
    // Answers to HEAD, 1xx, 204 and 304 carry no body even when they declare a Content-Length, so
    // nothing is read for them.
    const bool bodiless = head_request || answer.status < 200 || answer.status == 204 || answer.status == 304;
    if (const auto cl = answer.header("content-length"); cl && !bodiless) {
        length = static_cast<std::size_t>(std::stoull(*cl));
    }
    while (pending_.size() < length) {
        if (fill(deadline) <= 0) {
            return std::nullopt;
        }
    }
    answer.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return answer;
}

// Returns everything buffered, including bytes left over from earlier reads, once the peer closes;
// returns nullopt if the deadline passes first.
std::optional<std::string> Client::read_until_closed(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const int rc = fill(deadline);
        if (rc == 0) {
            std::string all = std::move(pending_);
            pending_.clear();
            return all;
        }
        if (rc < 0) {
            return std::nullopt;
        }
    }
}

// True only when the peer closes without sending anything new; bytes that were already buffered
// before this call do not count against it.
bool Client::closed_without_bytes(std::chrono::milliseconds timeout) {
    const auto before = pending_.size();
    const auto all = read_until_closed(timeout);
    return all && all->size() == before;
}

// A close counts as not silent: then `fill` returns 0, not -1, and the result is false.
bool Client::stays_silent(std::chrono::milliseconds duration) {
    const auto before = pending_.size();
    return fill(Clock::now() + duration) < 0 && pending_.size() == before;
}

void Client::shutdown_write() {
    ::shutdown(fd_, SHUT_WR);
}

// Opens a fresh connection for each call, so the answer read back can only be the one for this
// request.
std::optional<Answer> exchange(std::uint16_t port, std::string_view request) {
    Client client(port);
    client.send(request);
    return client.read_answer();
}

// Each field in `extra_fields` must end in CRLF, because the blank line that closes the head is
// appended straight after them.
std::string get_request(std::string_view target, std::string_view extra_fields) {
    std::string out = "GET ";
    out += target;
    out += " HTTP/1.1\r\nhost: localhost\r\n";
    out += extra_fields;
    out += "\r\n";
    return out;
}

// ------------------------------------------------------------------ processes

namespace {

struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

Child spawn(const std::vector<std::string>& args, const EnvChanges& changes, const std::string& cwd,
            std::optional<std::uint64_t> open_file_limit = std::nullopt,
            const char* binary = quorix_binary()) {
    // Variables that configure the server are removed from the inherited environment, so the test
    // runner's own settings do not reach the child. After that, `changes` either sets a variable
    // or, for nullopt, removes it.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    for (const char* name :
         {"HOST", "PORT", "DB_PATH", "QUORIX_LOG", "QUORIX_METRICS", "QUORIX_DATABASE_URL"}) {
        env.erase(name);
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            env[name] = *value;
        } else {
            env.erase(name);
        }
    }
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : env) {
        env_strings.push_back(name + "=" + value);
    }
    std::vector<std::string> argv_strings{binary};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());

    // Everything the child needs is prepared before fork.
    std::vector<char*> argv;
    for (auto& s : argv_strings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : env_strings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);

    // The pipes are opened O_CLOEXEC, but the copies `dup2` places on descriptors 1 and 2 do not
    // carry that flag, so only those copies survive exec. Exit codes 126, 125 and 127 mark a
    // failed chdir, setrlimit and execve.
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        fail("pipe");
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        if (::chdir(cwd.c_str()) != 0) {
            ::_exit(126);
        }
        if (open_file_limit) {
            const rlimit limit{*open_file_limit, *open_file_limit};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                ::_exit(125);
            }
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent closed its write ends, so reads on these pipes reach end of file once the child
    // and its inherited copies are gone.
    return Child{pid, out_pipe[0], err_pipe[0]};
}

// Returns the exit code, or -1 when the child was ended by a signal or `waitpid` failed.
int wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads whatever is available from `fd` into `out`; false at end of file.
bool drain(int fd, std::string& out) {
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
        out.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    // EINTR counts as still open so callers keep reading; end of file and other errors return
    // false.
    return n < 0 && errno == EINTR;
}

} // namespace

// Both pipes are drained in the same loop, so a child that fills one of them never blocks while
// the other is being read; a descriptor of -1 is skipped by `poll`. On timeout the child is killed
// and reaped, and `exit_status` is -1.
ProcessResult run_to_exit(const std::vector<std::string>& args, const EnvChanges& env, const std::string& cwd,
                          std::chrono::milliseconds timeout, const char* binary) {
    const Child child = spawn(args, env, cwd, std::nullopt, binary);
    const auto deadline = Clock::now() + timeout;
    ProcessResult result;
    bool out_open = true;
    bool err_open = true;
    bool timed_out = false;
    while (out_open || err_open) {
        pollfd fds[2] = {{out_open ? child.out : -1, POLLIN, 0}, {err_open ? child.err : -1, POLLIN, 0}};
        const int rc = ::poll(fds, 2, remaining_ms(deadline));
        if (rc == 0) {
            timed_out = true;
            break;
        }
        if (rc < 0 && errno != EINTR) {
            break;
        }
        if (out_open && (fds[0].revents & (POLLIN | POLLHUP)) != 0) {
            out_open = drain(child.out, result.out);
        }
        if (err_open && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
            err_open = drain(child.err, result.err);
        }
    }
    if (timed_out) {
        ::kill(child.pid, SIGKILL);
    }
    ::close(child.out);
    ::close(child.err);
    result.exit_status = wait_status(child.pid);
    if (timed_out) {
        result.exit_status = -1;
    }
    return result;
}

std::unique_ptr<ServerProcess> ServerProcess::start(std::vector<std::string> args, const EnvChanges& env,
                                                    const std::string& cwd, std::chrono::milliseconds timeout,
                                                    std::optional<std::uint64_t> open_file_limit,
                                                    const char* binary) {
    std::optional<std::string> port_text;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // The port comes from `--port X` or `--port=X`; if several are given, the last one wins.
        if (args[i] == "--port" && i + 1 < args.size()) {
            port_text = args[i + 1];
        } else if (args[i].rfind("--port=", 0) == 0) {
            port_text = args[i].substr(7);
        }
    }
    if (!port_text) {
        // PORT named but unset: the server's default.
        if (const auto it = env.find("PORT"); it != env.end()) {
            // A PORT entry that is present with a nullopt value stands for the server's default,
            // 3030.
            port_text = it->second.value_or("3030");
        }
    }
    // A port picked here was free a moment ago; another process may take it
    // before the server binds, and then a new one is picked.
    constexpr int attempts = 5;
    // Only a port picked here is retried, up to five attempts. On `continue` the old `server` is
    // destroyed, which kills it and closes its pipes.
    for (int attempt = 1;; ++attempt) {
        std::unique_ptr<ServerProcess> server(new ServerProcess());
        auto server_args = args;
        if (port_text) {
            server->port_ = static_cast<std::uint16_t>(std::strtoul(port_text->c_str(), nullptr, 10));
        } else {
            server->port_ = free_port();
            server_args.push_back("--port");
            server_args.push_back(std::to_string(server->port_));
        }
        const Child child = spawn(server_args, env, cwd, open_file_limit, binary);
        server->pid_ = child.pid;
        server->out_fd_ = child.out;
        server->err_fd_ = child.err;

        const auto deadline = Clock::now() + timeout;
        std::string out;
        // The server counts as started once it writes its first full line to stdout; that line is
        // kept as the announcement.
        while (out.find('\n') == std::string::npos) {
            if (!wait_readable(child.out, deadline) || !drain(child.out, out)) {
                break;
            }
        }
        if (const auto end = out.find('\n'); end != std::string::npos) {
            server->announcement_ = out.substr(0, end + 1);
            return server;
        }
        std::string err;
        // Collects stderr until 100 ms pass with nothing new, for the error message and the check
        // for a port clash.
        while (wait_readable(child.err, Clock::now() + 100ms) && drain(child.err, err)) {
        }
        if (!port_text && attempt < attempts && err.find("Address already in use") != std::string::npos) {
            continue;
        }
        throw std::runtime_error("server did not announce itself; stdout: [" + out + "] stderr: [" + err +
                                 "]");
    }
}

bool ServerProcess::running() {
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    // With WNOHANG, `waitpid` returns 0 while the child is still alive; once it has exited this
    // reaps it, and later calls return -1, which still reads as false.
    return ::waitpid(pid_, &status, WNOHANG) == 0;
}

// Counts the entries in Linux's /proc/<pid>/fd; `directory_iterator` throws if the process's
// directory is gone.
std::size_t ServerProcess::open_files() const {
    const auto dir = "/proc/" + std::to_string(pid_) + "/fd";
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
}

std::size_t ServerProcess::resident_bytes() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            // VmRSS is given in kB, so 1500 becomes 1,536,000 bytes; 0 is returned when the line
            // is absent.
            return static_cast<std::size_t>(std::strtoull(line.c_str() + 6, nullptr, 10)) * 1024; // kB
        }
    }
    return 0;
}

// Reaps the child so no zombie is left behind, and sets `pid_` to -1 so repeated calls and the
// destructor do nothing.
void ServerProcess::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait_status(pid_);
        pid_ = -1;
    }
}

const std::string& ServerProcess::read_err_until(const std::function<bool(std::string_view)>& done,
                                                 std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // `err_` keeps what earlier calls collected, so `done` sees all stderr so far. The loop stops
    // when `done` holds, at the deadline, or at end of file.
    while (!done(err_) && wait_readable(err_fd_, deadline) && drain(err_fd_, err_)) {
    }
    return err_;
}

const std::string& ServerProcess::kill_and_read_err() {
    kill();
    // The write end closed with the process: everything is there.
    while (wait_readable(err_fd_, Clock::now() + 10s) && drain(err_fd_, err_)) {
    }
    return err_;
}

ServerProcess::~ServerProcess() {
    kill();
    if (out_fd_ >= 0) {
        ::close(out_fd_);
    }
    if (err_fd_ >= 0) {
        ::close(err_fd_);
    }
}

// A value from the environment reproduces a run; otherwise a fresh seed comes from
// `random_device`.
std::uint64_t test_seed() {
    if (const char* text = std::getenv("QUORIX_TEST_SEED")) {
        return std::strtoull(text, nullptr, 10);
    }
    return std::random_device{}();
}

std::string seed_note(std::uint64_t seed) {
    return "seed " + std::to_string(seed) + " (repeat with QUORIX_TEST_SEED=" + std::to_string(seed) + ")";
}

} // namespace quorix::e2e
