#include "http/connection.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "http/date_cache.hpp"
#include "http/request_parser.hpp"
#include "http/response_writer.hpp"

namespace quorix::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view http2_preface = "PRI * HTTP/2.0";
constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::size_t read_chunk = 16 * 1024;
// Answers up to this size, made within this time, wait for the other ready
// connections (see run()).
constexpr std::size_t small_answer = 16 * 1024;
constexpr auto quick_answer = std::chrono::microseconds(500);

// The socket and the timer that closes it when a wait runs past its deadline.
// Shared with the timer's handler, which may outlive the coroutine's frame.
// Waiting for a head and lingering are timed; nothing else is. Setting a
// deadline is just a store: the timer fires at most once per period and
// re-arms itself to the current deadline.
struct Guard {
    explicit Guard(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

    tcp::socket socket;
    asio::steady_timer timer;
    Clock::time_point deadline;
    Clock::duration period{};
    bool timed = false;
    bool finished = false;
};

void watch(const std::shared_ptr<Guard>& guard) {
    guard->timer.expires_at(guard->timed ? guard->deadline : Clock::now() + guard->period);
    guard->timer.async_wait([guard](error_code) {
        if (guard->finished) {
            return;
        }
        if (guard->timed && Clock::now() >= guard->deadline) {
            // Completes the pending read with an error; the coroutine ends.
            error_code ignored;
            guard->socket.close(ignored);
            return;
        }
        watch(guard);
    });
}

class Session {
public:
    Session(Guard& guard, const Application& application, const ServerSettings& settings)
        : guard_(guard), socket_(guard.socket), application_(application), settings_(settings),
          buffer_(std::max<std::size_t>(settings.head_limit, read_chunk)) {}

    asio::awaitable<void> run();

private:
    enum class Head { complete, closed };

    asio::awaitable<Head> read_head(bool first, error_code& ec);
    asio::awaitable<bool> read_body(bool& too_large, error_code ec);
    asio::awaitable<bool> read_more();
    asio::awaitable<bool> write_answer(const Response& response, Framing framing, bool send_body);
    asio::awaitable<void> answer_and_close(unsigned status);
    asio::awaitable<void> linger();
    Response call_application(bool too_large);

    void start_timer(std::chrono::milliseconds duration) {
        guard_.deadline = Clock::now() + duration;
        guard_.timed = true;
    }

    [[nodiscard]] std::string_view buffered() const {
        const auto data = buffer_.data();
        return {static_cast<const char*>(data.data()), data.size()};
    }

    std::size_t put(error_code& ec) {
        const std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        return used;
    }

    Guard& guard_;
    tcp::socket& socket_;
    const Application& application_;
    const ServerSettings& settings_;
    boost::beast::flat_buffer buffer_;
    RequestStorage storage_;
    std::optional<RequestParser> parser_;
    std::string head_;
};

asio::awaitable<void> Session::run() {
    // Synchronous writes must never block the worker: they stop at a full
    // send buffer and the rest goes asynchronously (see write_answer).
    error_code non_blocking_ec;
    socket_.non_blocking(true, non_blocking_ec);
    if (non_blocking_ec) {
        co_return;
    }
    for (bool first = true;; first = false) {
        start_timer(settings_.head_timeout);
        storage_.clear();
        parser_.emplace(storage_, settings_);
        error_code ec;
        if (co_await read_head(first, ec) != Head::complete) {
            co_return;
        }
        guard_.timed = false;

        bool too_large = false;
        if (!parser_->is_done() && !co_await read_body(too_large, ec)) {
            co_return;
        }
        const bool keep_alive = parser_->keep_alive() && !too_large;
        const bool http10 = parser_->http_version() == 10;
        const auto started = Clock::now();
        const Response response = call_application(too_large);
        const bool quick = Clock::now() - started < quick_answer;

        Framing framing;
        framing.http10 = http10;
        framing.connection = !keep_alive ? Framing::Connection::close
                             : http10    ? Framing::Connection::keep_alive
                                         : Framing::Connection::none;
        const bool send_body = status_has_body(response.status) && storage_.method != "HEAD";
        if (quick && response.body.size() <= small_answer) {
            // Let the connections whose requests are already waiting run
            // first, so that their answers leave together: under load the
            // client is woken once per batch of answers instead of once per
            // answer (on one core that wake-up cost a quarter of a point
            // read). With nothing waiting this is a single round through the
            // scheduler. Answers that took long to make (a write waits for
            // the disk) or are large go at once: the wake-up is no part of
            // their cost, and a large body is better released soon.
            co_await asio::post(socket_.get_executor(), asio::use_awaitable);
        }
        if (!co_await write_answer(response, framing, send_body)) {
            co_return;
        }
        if (!keep_alive) {
            co_await linger();
            co_return;
        }
        // A rare large request must not pin its memory for the connection's life.
        if (storage_.body.capacity() > 64 * 1024) {
            std::string().swap(storage_.body);
        }
        if (buffer_.size() == 0 && buffer_.capacity() > 64 * 1024) {
            buffer_.shrink_to_fit();
        }
    }
}

Response Session::call_application(bool too_large) {
    Request request;
    request.method = storage_.method;
    request.target = storage_.target;
    if (storage_.has_content_type) {
        request.content_type = storage_.content_type;
    }
    request.body_too_large = too_large;
    if (!too_large) {
        request.body = storage_.body;
    }
    try {
        return application_(request);
    } catch (...) {
        // The application does not throw by contract; if it does, the
        // client gets a bare 500 and the server carries on.
        Response failed;
        failed.status = 500;
        return failed;
    }
}

asio::awaitable<bool> Session::read_more() {
    const std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) {
        co_return false;
    }
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(std::min(room, read_chunk)), use_tuple);
    if (ec) {
        co_return false;
    }
    buffer_.commit(n);
    co_return true;
}

// Reads until the parser has the whole head (and whatever of the body came
// with it). Malformed and oversized heads are answered here, the HTTP/2
// preface is closed without an answer. `ec` is the parser's last result.
asio::awaitable<Session::Head> Session::read_head(bool first, error_code& ec) {
    std::size_t consumed = 0; // bytes of this head the parser has already taken
    std::size_t scanned = 0;  // where to resume looking for the head's end
    for (;;) {
        if (!parser_->got_some()) {
            // Empty lines before a request line are tolerated.
            const auto data = buffered();
            std::size_t skip = 0;
            while (skip < data.size()) {
                if (data[skip] == '\n') {
                    skip += 1;
                } else if (data.substr(skip, 2) == "\r\n") {
                    skip += 2;
                } else {
                    break;
                }
            }
            buffer_.consume(skip);
            scanned = 0;
        }
        const auto data = buffered();
        const bool maybe_preface = first && !parser_->got_some() && data.size() < http2_preface.size() &&
                                   http2_preface.starts_with(data);
        if (first && data.starts_with(http2_preface)) {
            co_await linger();
            co_return Head::closed;
        }
        if (!data.empty() && data != "\r" && !maybe_preface) {
            // The head limit counts the request line and the fields up to the
            // empty line that ends them.
            const auto end = head_end(data, consumed, scanned);
            const bool complete = end.has_value();
            if (complete ? consumed + *end > settings_.head_limit
                         : consumed + data.size() >= settings_.head_limit) {
                co_await answer_and_close(431);
                co_return Head::closed;
            }
            scanned = complete ? 0 : (data.size() > 3 ? data.size() - 3 : 0);
            // A partial head is offered once, so a malformed request line is
            // answered before the rest arrives; after that only a whole head.
            if (complete || !parser_->got_some()) {
                ec = {};
                const std::size_t used = put(ec);
                consumed += used;
                scanned = scanned > used ? scanned - used : 0;
                if (parser_->is_header_done() &&
                    parser_->stop_reason() != RequestParser::Stop::unknown_length) {
                    co_return Head::complete;
                }
                if (ec && ec != boost::beast::http::error::need_more) {
                    const auto stop = parser_->stop_reason();
                    co_await answer_and_close(stop == RequestParser::Stop::target_too_long   ? 414
                                              : stop == RequestParser::Stop::too_many_fields ? 431
                                                                                             : 400);
                    co_return Head::closed;
                }
            }
        }
        if (!co_await read_more()) {
            co_return Head::closed;
        }
    }
}

// Reads the rest of the body, or decides it is too large to read. Returns
// false when the connection is done (closed, or a malformed body answered).
asio::awaitable<bool> Session::read_body(bool& too_large, error_code ec) {
    using Stop = RequestParser::Stop;
    const auto length = parser_->content_length();
    if (parser_->stop_reason() == Stop::body_too_large || (length && *length > settings_.body_limit)) {
        too_large = true;
        co_return true;
    }
    if (storage_.expect_continue && parser_->http_version() == 11) {
        auto [write_ec, n] = co_await asio::async_write(socket_, asio::buffer(continue_line), use_tuple);
        if (write_ec) {
            co_return false;
        }
    }
    for (;;) {
        if (parser_->stop_reason() == Stop::body_too_large) {
            too_large = true;
            co_return true;
        }
        if (ec && ec != boost::beast::http::error::need_more) {
            co_await answer_and_close(400);
            co_return false;
        }
        if (parser_->is_done()) {
            co_return true;
        }
        if ((ec || buffer_.size() == 0) && !co_await read_more()) {
            co_return false;
        }
        ec = {};
        put(ec);
    }
}

asio::awaitable<bool> Session::write_answer(const Response& response, Framing framing, bool send_body) {
    head_.clear();
    write_response_head(head_, response, framing, http_date_now());
    // Head and body leave in one gathered write; the body is not copied.
    const std::string_view body = send_body ? std::string_view(response.body) : std::string_view();
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(body.data(), body.size())};
    // Most answers fit into the socket's send buffer: written here and now,
    // without a round through the scheduler, so the body is released as soon
    // as it has left instead of after whatever work is queued before us.
    error_code ec;
    const std::size_t written = asio::write(socket_, buffers, ec);
    if (!ec) {
        co_return true;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
        co_return false;
    }
    // The rest when the peer has read enough.
    if (written < head_.size()) {
        buffers[0] = asio::buffer(head_) + written;
    } else {
        buffers[0] = asio::const_buffer();
        buffers[1] = asio::buffer(body.data(), body.size()) + (written - head_.size());
    }
    auto [write_ec, n] = co_await asio::async_write(socket_, buffers, use_tuple);
    co_return !write_ec;
}

asio::awaitable<void> Session::answer_and_close(unsigned status) {
    Response response;
    response.status = status;
    Framing framing;
    framing.connection = Framing::Connection::close;
    if (co_await write_answer(response, framing, false)) {
        co_await linger();
    }
}

// Ends the connection: no more output, then input is read and dropped for a
// short while, so a client still sending sees our answer instead of a reset.
asio::awaitable<void> Session::linger() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    start_timer(settings_.linger);
    guard_.timer.cancel(); // the watchdog re-arms itself to the shorter deadline
    for (;;) {
        buffer_.clear();
        auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(read_chunk), use_tuple);
        if (ec) {
            co_return;
        }
    }
}

} // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, const Application& application,
                                       const ServerSettings& settings) {
    auto guard = std::make_shared<Guard>(std::move(socket));
    guard->period = settings.head_timeout;
    guard->deadline = Clock::now() + settings.head_timeout;
    guard->timed = true;
    watch(guard);
    try {
        Session session(*guard, application, settings);
        co_await session.run();
    } catch (...) {
        // Out of memory and the like: drop this connection, keep serving.
    }
    guard->finished = true;
    guard->timer.cancel();
    error_code ignored;
    guard->socket.close(ignored);
}

} // namespace quorix::http
