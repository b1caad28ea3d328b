#pragma once
// Resolving the "host:port" text and binding the listening socket. Plain
// POSIX calls: the socket is handed to the server once it listens.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include <tl/expected.hpp>

namespace quorix::http {

// A bound socket in the listening state; closed on destruction unless released.
class ListeningSocket {
public:
    ListeningSocket() = default;
    explicit ListeningSocket(int fd) noexcept : fd_(fd) {}
    ListeningSocket(ListeningSocket&& other) noexcept : fd_(other.release()) {}
    ListeningSocket& operator=(ListeningSocket&& other) noexcept;
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;
    ~ListeningSocket();

    [[nodiscard]] int native_handle() const noexcept { return fd_; }
    [[nodiscard]] bool is_open() const noexcept { return fd_ >= 0; }
    // The port the system bound (differs from the requested one for port 0).
    [[nodiscard]] std::uint16_t local_port() const noexcept;
    [[nodiscard]] int family() const noexcept;
    int release() noexcept;

private:
    int fd_ = -1;
};

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// "a.b.c.d:port" or "[v6]:port"; nullopt for anything else (names, and IPv6
// addresses without brackets such as "::1:3030").
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// Resolves `address` ("host:port") and binds the first address that binds and
// listens (backlog 128). The lookup runs on a thread of its own. The error is
// the resolver's, the last socket error, or "could not resolve to any address".
tl::expected<ListeningSocket, std::string> resolve_and_bind(std::string_view address);

} // namespace quorix::http
