// Resolve and bind: socket-address literals bypass the resolver, names are
// resolved, and failures carry the underlying error text.

#include "http/listener.hpp"

#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quorix::http {
namespace {

constexpr int not_literal = 0; // no address family

TEST(Listener, RecognisesSocketAddressLiterals) {
    struct Case {
        std::string_view text;
        int family; // not_literal: not a literal
        std::uint16_t port;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:3030", AF_INET, 3030},  {"0.0.0.0:0", AF_INET, 0},
        {"[::1]:8080", AF_INET6, 8080},     {"[::]:65535", AF_INET6, 65535},
        {"::1:3030", not_literal, 0}, // IPv6 without brackets goes to the resolver
        {"localhost:3030", not_literal, 0}, {"127.0.0.1:65536", not_literal, 0},
        {"127.0.0.1:", not_literal, 0},     {"127.1:80", not_literal, 0},
        {"127.0.0.01:80", not_literal, 0},  {"[127.0.0.1]:80", not_literal, 0},
        {"[::1]", not_literal, 0},          {":3030", not_literal, 0},
        {"127.0.0.1:+80", not_literal, 0},  {"[::1]:-1", not_literal, 0}, // the port is digits only
        {"127.0.0.1:0080", AF_INET, 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto address = parse_socket_address(c.text);
        if (c.family == not_literal) {
            EXPECT_FALSE(address.has_value());
            continue;
        }
        ASSERT_TRUE(address.has_value());
        EXPECT_EQ(address->storage.ss_family, c.family);
        const auto port = c.family == AF_INET
                              ? reinterpret_cast<const sockaddr_in*>(&address->storage)->sin_port
                              : reinterpret_cast<const sockaddr_in6*>(&address->storage)->sin6_port;
        EXPECT_EQ(ntohs(port), c.port);
    }
}

TEST(Listener, BindsLiteralsAndResolvedNames) {
    struct Case {
        std::string_view address;
        int family;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:0", AF_INET},
        {"localhost:0", not_literal}, // any family: whichever the resolver lists first
        {"[::1]:0", AF_INET6},
        {"::1:0", AF_INET6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto bound = resolve_and_bind(c.address);
        if (!bound && c.family == AF_INET6 && bound.error().find("Cannot assign") != std::string::npos) {
            GTEST_SKIP() << "no IPv6 loopback here";
        }
        ASSERT_TRUE(bound.has_value()) << bound.error();
        EXPECT_NE(bound->local_port(), 0);
        if (c.family != not_literal) {
            EXPECT_EQ(bound->family(), c.family);
        }
    }
}

TEST(Listener, ReportsTheUnderlyingError) {
    auto taken = resolve_and_bind("127.0.0.1:0");
    ASSERT_TRUE(taken.has_value());
    const std::string busy = "127.0.0.1:" + std::to_string(taken->local_port());

    struct Case {
        std::string address;
        std::string error_part;
    };
    const std::vector<Case> cases = {
        {busy, "Address already in use (os error 98)"},
        {"no-such-host.invalid:3030", "failed to lookup address information: "},
        {":3030", "failed to lookup address information: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto result = resolve_and_bind(c.address);
        ASSERT_FALSE(result.has_value());
        EXPECT_NE(result.error().find(c.error_part), std::string::npos) << result.error();
    }
}

// Address reuse lets a restarted server bind while connections of its last
// run are in TIME_WAIT.
TEST(Listener, ListensWithAddressReuseAndReleasesTheSocketOpen) {
    auto bound = resolve_and_bind("127.0.0.1:0");
    ASSERT_TRUE(bound.has_value());
    int accepting = 0;
    socklen_t length = sizeof accepting;
    ASSERT_EQ(::getsockopt(bound->native_handle(), SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length), 0);
    EXPECT_EQ(accepting, 1);
    int reuse = 0;
    ASSERT_EQ(::getsockopt(bound->native_handle(), SOL_SOCKET, SO_REUSEADDR, &reuse, &length), 0);
    EXPECT_NE(reuse, 0);

    const int fd = bound->release();
    EXPECT_FALSE(bound->is_open());
    EXPECT_EQ(::close(fd), 0); // still open after release: the caller owns it
}

} // namespace
} // namespace quorix::http
