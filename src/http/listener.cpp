#include "http/listener.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include "http/port.hpp"

namespace quorix::http {

// The old descriptor is closed before the new one is taken over, so it does not leak. The
// self-check stops x = std::move(x) from closing the descriptor it would then keep.
ListeningSocket& ListeningSocket::operator=(ListeningSocket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        // release leaves other holding -1, so other's destructor will not close the descriptor
        // this object now owns.
        fd_ = other.release();
    }
    return *this;
}

ListeningSocket::~ListeningSocket() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Once released, the caller owns the descriptor and must close it. An empty socket returns -1.
int ListeningSocket::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// Asks the system for the address it bound rather than the one requested, so a bind to port 0
// reports the port the system chose. A failed getsockname, or a family other than IPv4 or IPv6,
// gives 0.
std::uint16_t ListeningSocket::local_port() const noexcept {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        return 0;
    }
    if (storage.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    }
    if (storage.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    }
    return 0;
}

// A closed or released socket (fd -1) makes getsockname fail, so it reports 0.
int ListeningSocket::family() const noexcept {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        return 0; // no address family
    }
    return storage.ss_family;
}

namespace {

// Joins the system's message and the raw number, as "<message> (os error N)".
std::string os_error_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// getaddrinfo with the port as numeric service, addresses in the resolver's order.
tl::expected<std::vector<SocketAddress>, std::string> lookup(const std::string& host,
                                                             const std::string& port) {
    // ai_family stays zero (AF_UNSPEC), so both IPv4 and IPv6 results come back. SOCK_STREAM keeps
    // one entry per address instead of one per socket type.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        // errno is captured at once because only the EAI_SYSTEM case uses it, and later calls may
        // overwrite it.
        const int saved = errno;
        std::string detail = rc == EAI_SYSTEM ? os_error_text(saved) : std::string(::gai_strerror(rc));
        return tl::make_unexpected("failed to lookup address information: " + detail);
    }
    std::vector<SocketAddress> addresses;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        // An entry longer than sockaddr_storage would overflow the copy below, so it is skipped.
        // If every entry is skipped, the empty vector makes resolve_and_bind report "could not
        // resolve to any address".
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) {
            continue;
        }
        SocketAddress address;
        std::memcpy(&address.storage, ai->ai_addr, ai->ai_addrlen);
        address.length = ai->ai_addrlen;
        addresses.push_back(address);
    }
    ::freeaddrinfo(list);
    return addresses;
}

// The lookup blocks, so it runs on a thread of its own rather than on a
// worker of the run time.
tl::expected<std::vector<SocketAddress>, std::string> lookup_on_own_thread(const std::string& host,
                                                                           const std::string& port) {
    // Only the thread writes result, and it is read only after join, so no lock is needed. A
    // thread that cannot start throws system_error, whose text becomes the error.
    tl::expected<std::vector<SocketAddress>, std::string> result;
    try {
        std::thread resolver([&] { result = lookup(host, port); });
        resolver.join();
    } catch (const std::system_error& e) {
        return tl::make_unexpected(std::string(e.what()));
    }
    return result;
}

// Returns the errno of the first step that fails. The ListeningSocket built right after socket()
// closes the descriptor on every early return and is moved out only on success.
tl::expected<ListeningSocket, int> bind_and_listen(const SocketAddress& address) {
    const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return tl::make_unexpected(errno);
    }
    ListeningSocket socket(fd);
    // Restarts must not fail on connections of the previous run in TIME_WAIT.
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        return tl::make_unexpected(errno);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
        return tl::make_unexpected(errno);
    }
    if (::listen(fd, 128) != 0) {
        return tl::make_unexpected(errno);
    }
    return socket;
}

} // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    SocketAddress address;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // Refused when there is no ']', nothing follows it, or the character after it is not ':'.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        const auto port = parse_port(text.substr(close + 2));
        const std::string host(text.substr(1, close - 1));
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
        if (!port || ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) {
            return std::nullopt;
        }
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(*port);
        address.length = sizeof(sockaddr_in6);
        return address;
    }
    const auto colon = text.find(':');
    // A second colon means an unbracketed IPv6 text or something else. It is refused here and left
    // to the resolver path of resolve_and_bind.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    const auto port = parse_port(text.substr(colon + 1));
    const std::string host(text.substr(0, colon));
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    // inet_pton accepts exactly four decimal parts without leading zeros.
    if (!port || ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) {
        return std::nullopt;
    }
    v4->sin_family = AF_INET;
    v4->sin_port = htons(*port);
    address.length = sizeof(sockaddr_in);
    return address;
}

// "localhost:3030" is not a literal, so it splits at the last colon into host "localhost" and port
// "3030". A port such as "99999" fails parse_port and reports "invalid port value" before any
// lookup is made.
tl::expected<ListeningSocket, std::string> resolve_and_bind(std::string_view address) {
    std::vector<SocketAddress> addresses;
    if (auto literal = parse_socket_address(address)) {
        addresses.push_back(*literal);
    } else {
        const auto colon = address.rfind(':');
        if (colon == std::string_view::npos) {
            return tl::make_unexpected(std::string("invalid socket address"));
        }
        if (!parse_port(address.substr(colon + 1))) {
            return tl::make_unexpected(std::string("invalid port value"));
        }
        auto found = lookup_on_own_thread(std::string(address.substr(0, colon)),
                                          std::string(address.substr(colon + 1)));
        if (!found) {
            return tl::make_unexpected(std::move(found.error()));
        }
        addresses = std::move(*found);
    }
    // last_error stays empty only when there was no address to try.
    std::optional<int> last_error;
    for (const auto& candidate : addresses) {
        auto bound = bind_and_listen(candidate);
        if (bound) {
            // Later candidates are never tried, so for a name with both IPv6 and IPv4 addresses,
            // the resolver's order decides which one listens.
            return std::move(*bound);
        }
        last_error = bound.error();
    }
    if (last_error) {
        return tl::make_unexpected(os_error_text(*last_error));
    }
    return tl::make_unexpected(std::string("could not resolve to any address"));
}

} // namespace quorix::http
