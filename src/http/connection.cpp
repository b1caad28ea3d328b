#include "http/connection.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "http/date_cache.hpp"
#include "http/deadline.hpp"
#include "http/observer.hpp"
#include "http/outgoing.hpp"
#include "http/request_parser.hpp"
#include "http/response_writer.hpp"

namespace quorix::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view http2_preface = "PRI * HTTP/2.0";
constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::size_t read_chunk = std::size_t{16} * 1024;
// With batching, answers up to this size, made within this time, wait for
// the other ready connections (see run()).
constexpr std::size_t small_answer = std::size_t{16} * 1024;
constexpr auto quick_answer = std::chrono::microseconds(500);
// Buffers past this size are released between requests.
constexpr std::size_t kept_buffer = std::size_t{64} * 1024;

// The client's "address:port" ("[address]:port" for IPv6), for the observer.
std::string peer_text(const tcp::socket& socket) {
    error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) {
        return "unknown";
    }
    const auto address = peer.address().to_string();
    return (peer.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(peer.port());
}

// One connection: read a head, read its body, ask the application, write the
// answer, and again. Every wait has its own deadline (see Deadline), which
// closes the socket when it passes; the wait then fails and the connection
// ends without an answer.
//
// With an observer, every answer, every wait that a deadline ended and every
// refused request is reported to it; without one, none of that work is done.
//
// The result of a co_await is always stored before it is tested: g++ 12
// lays out the frame of a coroutine that has a co_await inside an `if`
// condition differently from what its promise expects, and the coroutine
// then runs on garbage.
class Session {
public:
    Session(tcp::socket socket, const Application& application, const ServerSettings& settings,
            Observer* observer)
        : socket_(std::move(socket)), deadline_(socket_), application_(application), settings_(settings),
          observer_(observer), buffer_(std::max<std::size_t>(settings.head_limit, read_chunk)) {
        if (observer_ != nullptr) {
            peer_ = peer_text(socket_);
        }
    }

    asio::awaitable<void> run();
    // Once the session is over; see Deadline::stop.
    void stop_deadline() noexcept { deadline_.stop(); }

private:
    // Reading the head, in steps.
    asio::awaitable<bool> read_head(bool first);
    void drop_blank_lines();
    [[nodiscard]] bool undecided(bool first) const;
    [[nodiscard]] bool head_complete() const;
    struct HeadError {
        unsigned status;
        std::string_view reason; // empty: the parser's own message
    };
    [[nodiscard]] HeadError head_error() const;

    // The body, and the client that waits before sending it.
    [[nodiscard]] bool body_exceeds_limit() const;
    [[nodiscard]] bool awaits_continue() const;
    asio::awaitable<bool> read_body();

    Response call_application(bool body_pending);

    // Writing: what the socket takes at once, then the rest as the peer reads.
    enum class Sent { all, some, failed };
    [[nodiscard]] Framing framing(bool keep_alive) const;
    [[nodiscard]] bool sends_body(const Response& response) const;
    Sent send_answer(const Response& response, Framing framing);
    Sent send_now();
    asio::awaitable<bool> send_rest(Sent sent);
    asio::awaitable<void> answer_and_close(unsigned status);
    asio::awaitable<void> linger();
    asio::awaitable<bool> read_more();
    void release_large_buffers();

    // Reports to the observer: report_answer only with one, the other two
    // do nothing without one.
    void report_answer(const Response& response, bool written);
    void report_deadline(Wait wait);
    void report_refusal(unsigned status, std::string_view reason);
    [[nodiscard]] std::string_view request_method() const;
    [[nodiscard]] std::string_view request_target() const;

    tcp::socket& socket() { return socket_; }

    [[nodiscard]] std::string_view buffered() const {
        const auto data = buffer_.data();
        return {static_cast<const char*>(data.data()), data.size()};
    }

    void feed() {
        parsed_ = {};
        buffer_.consume(parser_->feed(buffer_.data(), parsed_));
    }

    tcp::socket socket_;
    Deadline deadline_;
    const Application& application_;
    const ServerSettings& settings_;
    Observer* const observer_;
    std::string peer_;              // when observed
    Clock::time_point head_done_{}; // when observed: the current request's head was complete
    beast::flat_buffer buffer_;
    RequestStorage storage_;
    std::optional<RequestParser> parser_;
    error_code parsed_; // the parser's last result
    bool too_large_ = false;
    bool quick_ = false; // the last answer was made within `quick_answer`
    std::string head_;
    Outgoing out_; // the answer being written
};

asio::awaitable<void> Session::run() {
    // Synchronous writes must never block the worker: they stop at a full
    // send buffer and the rest goes asynchronously (see send_rest).
    error_code non_blocking_ec;
    socket().non_blocking(true, non_blocking_ec);
    if (non_blocking_ec) {
        co_return;
    }
    for (bool first = true;; first = false) {
        storage_.clear();
        parser_.emplace(storage_, settings_);
        too_large_ = false;
        const bool have_head = co_await read_head(first);
        deadline_.clear();
        if (!have_head) {
            co_return;
        }
        if (observer_ != nullptr) {
            head_done_ = Clock::now();
        }
        // A client that waits for `100 Continue` is answered from the head
        // alone unless the application wants the body.
        const bool head_only = awaits_continue();
        if (!head_only && !parser_->is_done()) {
            const bool have_body = co_await read_body();
            deadline_.clear();
            if (!have_body) {
                co_return;
            }
        }
        Response response = call_application(head_only);
        // Without its body read, what follows on the connection is not a request.
        bool keep_alive = !head_only;
        if (head_only && response.status == continue_status) {
            out_.clear();
            out_.add(asio::buffer(continue_line));
            const bool asked = co_await send_rest(send_now());
            if (!asked) {
                co_return;
            }
            const bool have_body = co_await read_body();
            deadline_.clear();
            if (!have_body) {
                co_return;
            }
            response = call_application(false);
            keep_alive = true;
        }
        keep_alive = keep_alive && parser_->keep_alive() && !too_large_;
        if (settings_.batch_answers && quick_ && response.body.size() <= small_answer) {
            // Let the connections whose requests are already waiting run
            // first, so that their answers leave together: under load the
            // client is woken once per batch of answers instead of once per
            // answer. With nothing waiting this is a single round through
            // the scheduler. Answers that took long to make (a write waits
            // for the disk) or are large go at once: the wake-up is no part
            // of their cost, and a large body is better released soon.
            co_await asio::post(socket_.get_executor(), asio::use_awaitable);
        }
        const Sent sent = send_answer(response, framing(keep_alive));
        bool written = sent == Sent::all;
        if (!written) {
            written = co_await send_rest(sent);
        }
        if (observer_ != nullptr) {
            report_answer(response, written);
        }
        if (!written) {
            co_return;
        }
        if (!keep_alive) {
            co_await linger();
            co_return;
        }
        release_large_buffers();
    }
}

// Reads until the parser has the whole head (and whatever of the body came
// with it), within the head deadline. Malformed and oversized heads are
// answered here, the HTTP/2 preface is closed without an answer. False when
// the connection is done.
asio::awaitable<bool> Session::read_head(bool first) {
    deadline_.start(settings_.head_timeout);
    for (;;) {
        if (!parser_->got_some()) {
            drop_blank_lines();
            if (first && buffered().starts_with(http2_preface)) {
                report_refusal(0, "HTTP/2 connection preface");
                co_await linger();
                co_return false;
            }
        }
        if (buffer_.size() > 0 && !undecided(first)) {
            feed();
            if (head_complete()) {
                co_return true;
            }
            if (parsed_ != beast::http::error::need_more) {
                const auto error = head_error();
                if (observer_ != nullptr) {
                    report_refusal(error.status,
                                   error.reason.empty() ? parsed_.message() : std::string(error.reason));
                }
                co_await answer_and_close(error.status);
                co_return false;
            }
        }
        const bool more = co_await read_more();
        if (!more) {
            report_deadline(Wait::head);
            co_return false;
        }
    }
}

// Empty lines before a request line are tolerated.
void Session::drop_blank_lines() {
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
}

// Before a request line, bytes that may still become an empty line (a lone
// CR) or, on a new connection, the HTTP/2 preface: the next bytes decide.
bool Session::undecided(bool first) const {
    if (parser_->got_some()) {
        return false;
    }
    const auto data = buffered();
    return data == "\r" || (first && data.size() < http2_preface.size() && http2_preface.starts_with(data));
}

// A head whose body cannot be delimited (a transfer coding other than a
// final chunked) is refused with 400 instead.
bool Session::head_complete() const {
    return parser_->is_header_done() && parser_->stop_reason() != RequestParser::Stop::unknown_length;
}

// A refused head and why: 414 for a long target, 431 for too many fields or
// too long a head, 400 for anything malformed.
Session::HeadError Session::head_error() const {
    switch (parser_->stop_reason()) {
    case RequestParser::Stop::target_too_long:
        return {414, "target too long"};
    case RequestParser::Stop::too_many_fields:
        return {431, "too many header fields"};
    case RequestParser::Stop::unknown_length:
        return {400, "body length unknown"};
    default:
        return parsed_ == beast::http::error::header_limit ? HeadError{431, "head too large"}
                                                           : HeadError{400, {}};
    }
}

bool Session::body_exceeds_limit() const {
    const auto length = parser_->content_length();
    return parser_->stop_reason() == RequestParser::Stop::body_too_large ||
           (length && *length > settings_.body_limit);
}

// An HTTP/1.1 client that asked for `100 Continue` and has a body to send
// that is still to come and not already too large to read.
bool Session::awaits_continue() const {
    return storage_.expect_continue && parser_->http_version() == 11 && !parser_->is_done() &&
           !body_exceeds_limit();
}

// Reads the rest of the body within the body deadline, or decides that it is
// too large to read. False when the connection is done (closed, or a
// malformed body answered).
asio::awaitable<bool> Session::read_body() {
    if (body_exceeds_limit()) {
        too_large_ = true;
        co_return true;
    }
    deadline_.start(settings_.body_timeout);
    for (;;) {
        if (parser_->stop_reason() == RequestParser::Stop::body_too_large) {
            too_large_ = true;
            co_return true;
        }
        if (parsed_ && parsed_ != beast::http::error::need_more) {
            if (observer_ != nullptr) {
                report_refusal(400, parsed_.message());
            }
            co_await answer_and_close(400);
            co_return false;
        }
        if (parser_->is_done()) {
            co_return true;
        }
        if (parsed_ || buffer_.size() == 0) {
            const bool more = co_await read_more();
            if (!more) {
                report_deadline(Wait::body);
                co_return false;
            }
        }
        feed();
    }
}

Response Session::call_application(bool body_pending) {
    Request request;
    request.method = storage_.method;
    request.target = storage_.target;
    if (storage_.has_content_type) {
        request.content_type = storage_.content_type;
    }
    request.body_too_large = too_large_;
    request.body_pending = body_pending;
    if (!too_large_ && !body_pending) {
        request.body = storage_.body;
    }
    // The application does not throw by contract; if it does, the client
    // gets a bare 500 and the server carries on.
    const auto failed = [](std::string message) {
        Response response;
        response.status = 500;
        response.failure = std::make_shared<const Failure>(Failure{"exception", 0, std::move(message)});
        return response;
    };
    try {
        if (!settings_.batch_answers) {
            return application_(request);
        }
        const auto started = Clock::now();
        Response response = application_(request);
        quick_ = Clock::now() - started < quick_answer;
        return response;
    } catch (const std::exception& e) {
        return failed(e.what());
    } catch (...) {
        return failed("unknown exception");
    }
}

// The answer to an understood request echoes its version; HTTP/1.0 keeps the
// connection only when asked to, and then says so.
Framing Session::framing(bool keep_alive) const {
    const bool http10 = parser_->http_version() == 10;
    Framing framing;
    framing.http10 = http10;
    framing.connection = !keep_alive ? Framing::Connection::close
                         : http10    ? Framing::Connection::keep_alive
                                     : Framing::Connection::none;
    return framing;
}

// Whether the answer's body goes on the wire (not after HEAD, not with a
// status that has none).
bool Session::sends_body(const Response& response) const {
    return status_has_body(response.status) && storage_.method != "HEAD";
}

Session::Sent Session::send_answer(const Response& response, Framing framing) {
    head_.clear();
    write_response_head(head_, response, framing, http_date_now());
    // Head and body leave in one gathered write; the body is not copied.
    out_.clear();
    out_.add(asio::buffer(head_));
    if (sends_body(response)) {
        response.body.for_each_piece([this](std::string_view piece) { out_.add(asio::buffer(piece)); });
    }
    return send_now();
}

// Most answers fit into the socket's send buffer: written here and now,
// without a round through the scheduler and without a deadline, so the body
// is released as soon as it has left. What does not fit stays in `out_`.
Session::Sent Session::send_now() {
    const error_code ec = out_.write_now(socket());
    if (!ec) {
        return Sent::all;
    }
    return ec == asio::error::would_block || ec == asio::error::try_again ? Sent::some : Sent::failed;
}

// Completes what send_now began; true once everything has left. The rest
// goes as the peer reads it, each step within the write deadline: a peer
// that takes nothing for that long is given up, one that keeps reading is
// served to the end.
asio::awaitable<bool> Session::send_rest(Sent sent) {
    if (sent != Sent::some) {
        co_return sent == Sent::all;
    }
    while (!out_.done()) {
        deadline_.start_write(settings_.write_timeout);
        auto [ec, n] = co_await socket_.async_write_some(out_.buffers(), use_tuple);
        if (ec) {
            report_deadline(Wait::write);
            co_return false;
        }
        out_.consume(n);
    }
    deadline_.clear();
    co_return true;
}

// Answers a request that was not understood and ends the connection. The
// answer is HTTP/1.1 whatever the request line said.
asio::awaitable<void> Session::answer_and_close(unsigned status) {
    Response response;
    response.status = status;
    Framing framing;
    framing.connection = Framing::Connection::close;
    const bool written = co_await send_rest(send_answer(response, framing));
    if (written) {
        co_await linger();
    }
}

// Ends the connection: no more output, then input is read and dropped for a
// short while, so a client still sending sees our answer instead of a reset.
asio::awaitable<void> Session::linger() {
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
    deadline_.start(settings_.linger);
    for (;;) {
        buffer_.clear();
        auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(read_chunk), use_tuple);
        if (ec) {
            co_return;
        }
    }
}

// One read into the buffer, within the deadline set for the current wait.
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

// A rare large request must not pin its memory for the connection's life.
void Session::release_large_buffers() {
    if (storage_.body.capacity() > kept_buffer) {
        std::string().swap(storage_.body);
    }
    if (buffer_.size() == 0 && buffer_.capacity() > kept_buffer) {
        buffer_.shrink_to_fit();
    }
    out_.release_if_larger_than(kept_buffer);
}

// The request being served, once its head is complete.
std::string_view Session::request_method() const {
    return parser_->is_header_done() ? std::string_view(storage_.method) : std::string_view();
}

std::string_view Session::request_target() const {
    return parser_->is_header_done() ? std::string_view(storage_.target) : std::string_view();
}

void Session::report_answer(const Response& response, bool written) {
    Answered event;
    event.peer = peer_;
    event.method = storage_.method;
    event.target = storage_.target;
    event.route = response.route;
    event.status = response.status;
    event.body_bytes = sends_body(response) ? response.body.size() : 0;
    event.duration = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - head_done_);
    event.complete = written;
    event.failure = response.failure.get();
    observer_->answered(event);
}

// A wait that failed: reported when its deadline ended it.
void Session::report_deadline(Wait wait) {
    if (observer_ == nullptr || !deadline_.expired()) {
        return;
    }
    TimedOut event;
    event.peer = peer_;
    event.wait = wait;
    event.idle = wait == Wait::head && !parser_->got_some() && buffer_.size() == 0;
    event.method = request_method();
    event.target = request_target();
    observer_->timed_out(event);
}

void Session::report_refusal(unsigned status, std::string_view reason) {
    if (observer_ == nullptr) {
        return;
    }
    Refused event;
    event.peer = peer_;
    event.status = status;
    event.reason = reason;
    event.method = request_method();
    event.target = request_target();
    observer_->refused(event);
}

} // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, const Application& application,
                                       const ServerSettings& settings, Observer* observer) {
    const auto executor = socket.get_executor();
    if (observer != nullptr) {
        observer->opened();
    }
    std::optional<Session> session;
    try {
        session.emplace(std::move(socket), application, settings, observer);
        co_await session->run();
    } catch (...) {
        // Out of memory and the like: drop this connection, keep serving.
    }
    if (observer != nullptr) {
        observer->closed();
    }
    if (session) {
        session->stop_deadline();
        // A wake-up of the deadline already queued runs (and does nothing)
        // before the session goes.
        co_await asio::post(executor, asio::use_awaitable);
    }
}

} // namespace quorix::http
