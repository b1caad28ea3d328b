// An answer of many buffers leaving through a socket that takes only part of
// it at a time: every byte arrives once and in order.

#include "http/outgoing.hpp"

#include <climits>
#include <initializer_list>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/socket_base.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

namespace quorix::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Buffers of sizes 1 to 13, more than one system call gathers (IOV_MAX),
// then a few larger than the socket's buffers; every byte depends on its
// position.
std::vector<std::string> pieces() {
    std::vector<std::string> out;
    std::size_t at = 0;
    const auto add = [&](std::size_t size) {
        std::string piece(size, ' ');
        for (auto& c : piece) {
            c = static_cast<char>('a' + (at + at / 251) % 26);
            ++at;
        }
        out.push_back(std::move(piece));
    };
    for (std::size_t i = 0; i < 3 * IOV_MAX; ++i) {
        add(1 + i % 13);
    }
    for (const std::size_t size : std::initializer_list<std::size_t>{300'000, 7, 200'001}) {
        add(size);
    }
    return out;
}

// A connected pair on the loopback: the sender non-blocking, both with
// small buffers so that the sender's writes stop part way.
struct Pair {
    asio::io_context io;
    tcp::socket sender{io};
    tcp::socket receiver{io};

    Pair() {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        receiver.open(tcp::v4());
        receiver.set_option(asio::socket_base::receive_buffer_size(4096));
        receiver.connect(acceptor.local_endpoint());
        // A lost byte shows as a failed read, not a test that hangs.
        const timeval timeout{5, 0};
        ::setsockopt(receiver.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        acceptor.accept(sender);
        sender.set_option(asio::socket_base::send_buffer_size(4096));
        sender.non_blocking(true);
    }
};

TEST(Outgoing, ManyBuffersLeaveWholeAcrossPartialWrites) {
    const auto parts = pieces();
    std::string expected;
    Outgoing out;
    for (const auto& part : parts) {
        out.add(asio::buffer(part));
        expected += part;
    }
    ASSERT_GT(parts.size(), static_cast<std::size_t>(IOV_MAX));

    Pair pair;
    std::string received;
    std::vector<char> chunk(1500); // less than a write takes: the next one starts inside a buffer
    int stops = 0;
    for (;;) {
        const auto ec = out.write_now(pair.sender);
        if (!ec) {
            break;
        }
        ASSERT_TRUE(ec == asio::error::would_block || ec == asio::error::try_again) << ec.message();
        ASSERT_FALSE(out.done());
        ++stops;
        const std::size_t n = pair.receiver.read_some(asio::buffer(chunk));
        received.append(chunk.data(), n);
        ASSERT_LE(received.size(), expected.size());
    }
    EXPECT_TRUE(out.done());
    EXPECT_TRUE(out.buffers().empty());
    EXPECT_GT(stops, 10);
    pair.sender.shutdown(tcp::socket::shutdown_send);
    boost::system::error_code eof;
    std::string rest;
    asio::read(pair.receiver, asio::dynamic_buffer(rest), eof);
    EXPECT_EQ(eof, asio::error::eof);
    received += rest;
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
}

// What is left after a write that stopped inside a buffer, then inside the
// next one, then exactly at the end of one.
TEST(Outgoing, ConsumingKeepsTheRestInOrder) {
    const std::string a = "head", b = "body!", c = "x";
    Outgoing out;
    for (const auto* part : {&a, &b, &c}) {
        out.add(asio::buffer(*part));
    }
    const auto rest = [&out] {
        std::string text;
        for (const auto& buffer : out.buffers()) {
            text.append(static_cast<const char*>(buffer.data()), buffer.size());
        }
        return text;
    };
    out.consume(2);
    EXPECT_EQ(rest(), "adbody!x");
    out.consume(4);
    EXPECT_EQ(rest(), "dy!x");
    out.consume(3);
    EXPECT_EQ(rest(), "x");
    EXPECT_FALSE(out.done());
    out.consume(1);
    EXPECT_TRUE(out.done());
    EXPECT_TRUE(out.buffers().empty());
}

} // namespace
} // namespace quorix::http
