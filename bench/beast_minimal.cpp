// The HTTP ceiling of this stack for `make bench`: a minimal Beast server in
// the shape of Beast's own asynchronous example (one session object per
// connection, beast::tcp_stream with a 30 s timeout per read, http::async_read
// into a string-body request, keep-alive), answering every request with the
// health body {"message":"OK"} as application/json. One thread.
//
//   beast_minimal PORT      prints "ready" once it listens on 127.0.0.1:PORT

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// One Session serves one accepted connection. Each pending read or write handler holds a
// shared_ptr from shared_from_this, so the object lives until a handler returns without starting
// another operation.
class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(tcp::socket&& socket) : stream_(std::move(socket)) {}

    void run() { do_read(); }

private:
    void do_read() {
        // Beast parses into the message it is given, so a kept-alive connection must clear the
        // previous request before the next read.
        request_ = {};
        // If no complete request arrives within 30 s, the stream cancels the read and on_read
        // receives an error, which closes the connection.
        stream_.expires_after(std::chrono::seconds(30));
        // buffer_ is a member so that bytes read past the end of one request stay in it for the
        // next read.
        http::async_read(stream_, buffer_, request_,
                         beast::bind_front_handler(&Session::on_read, shared_from_this()));
    }

    void on_read(beast::error_code ec, std::size_t) {
        if (ec) {
            // This overload reports through ec instead of throwing. It half-closes the sending
            // side after any read error, including the client's own close.
            stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
            return;
        }
        response_ = {};
        response_.result(http::status::ok);
        // Echoing the request's version gives an HTTP/1.0 client a 1.0 answer.
        response_.version(request_.version());
        response_.set(http::field::content_type, "application/json");
        response_.keep_alive(request_.keep_alive());
        response_.body() = "{\"message\":\"OK\"}";
        // Sets Content-Length from the body, which is 16 bytes.
        response_.prepare_payload();
        http::async_write(stream_, response_,
                          beast::bind_front_handler(&Session::on_write, shared_from_this()));
    }

    void on_write(beast::error_code ec, std::size_t) {
        // keep_alive was copied from the request, so a request that asked to close ends the loop
        // here.
        if (ec || !response_.keep_alive()) {
            stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
            return;
        }
        do_read();
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    http::response<http::string_body> response_;
};

class Listener : public std::enable_shared_from_this<Listener> {
public:
    // These acceptor calls throw on failure, for example when the port is taken.
    Listener(asio::io_context& io, const tcp::endpoint& endpoint) : io_(io), acceptor_(io) {
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen(128);
    }

    void run() { do_accept(); }

private:
    void do_accept() {
        // Each accepted socket gets its own strand. The single thread still runs every handler.
        acceptor_.async_accept(asio::make_strand(io_),
                               beast::bind_front_handler(&Listener::on_accept, shared_from_this()));
    }

    void on_accept(beast::error_code ec, tcp::socket socket) {
        if (!ec) {
            // Disables Nagle's algorithm so the small answer is sent at once. A failure is
            // ignored.
            socket.set_option(tcp::no_delay(true), ec);
            std::make_shared<Session>(std::move(socket))->run();
        }
        // Accepting resumes even after a failed accept, and the pending handler keeps the Listener
        // alive.
        do_accept();
    }

    asio::io_context& io_;
    tcp::acceptor acceptor_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: beast_minimal PORT\n");
        return 2;
    }
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    // A concurrency hint of 1 matches the one thread that calls io.run().
    asio::io_context io(1);
    // The acceptor is bound and listening before "ready" is printed, so a client that waits for
    // the line can connect at once.
    std::make_shared<Listener>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port))->run();
    std::puts("ready");
    // Standard output is fully buffered when it is a pipe, so without this flush the reader might
    // not see the line.
    std::fflush(stdout);
    io.run();
    return 0;
}
