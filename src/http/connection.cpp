#include "http/connection.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/answer_budget.hpp"
#include "http/date_cache.hpp"
#include "http/deadline.hpp"
#include "http/incoming.hpp"
#include "http/outgoing.hpp"
#include "http/reporter.hpp"
#include "http/response_writer.hpp"

namespace quorix::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
// With batching, answers up to this size, made within this time, wait for
// the other ready connections (see run()). A call that kept the worker
// longer gives the other connections a turn before the next request.
constexpr std::size_t small_answer = std::size_t{16} * 1024;
constexpr auto quick_answer = std::chrono::microseconds(500);
// Buffers past this size are released between requests.
constexpr std::size_t kept_buffer = std::size_t{64} * 1024;

// One connection: read a head, decide what it needs, read the body, call the
// application once, write the answer, and again. Every wait has its own
// deadline (see Deadline), which closes the socket when it passes; the wait
// then fails and the connection ends without an answer.
//
// With an observer, every answer, every wait that a deadline ended and every
// refused request is reported to it (see Reporter).
//
// A call that kept the worker for long (a list of many tasks) is followed by
// a turn of the other connections when the next request is already buffered
// (one still to be read waits behind them anyway): a client that pipelines
// such requests takes one worker for one call at a time, not for all it has
// sent.
//
// The result of a co_await is always stored before it is tested: g++ 12
// lays out the frame of a coroutine that has a co_await inside an `if`
// condition differently from what its promise expects, and the coroutine
// then runs on garbage.
class Session {
public:
    Session(tcp::socket socket, const Serving& serving)
        : socket_(std::move(socket)), deadline_(socket_), serving_(serving),
          settings_(serving.settings), write_limits_{settings_.write_timeout, settings_.min_write_rate,
                                                     settings_.min_write_rate_grace},
          reporter_(serving.observer, socket_), in_(serving.settings) {}

    // Synchronous writes must never block the worker: they stop at a full
    // send buffer and the rest goes asynchronously (see send_rest).
    bool make_non_blocking() {
        error_code ec;
        socket_.non_blocking(true, ec);
        return !ec;
    }
    asio::awaitable<void> run();
    // Once the session is over; see Deadline::stop.
    void stop_deadline() noexcept { deadline_.stop(); }

private:
    // How a request goes on once its head is in (see decide). An answer
    // known before the application is called waits in `answer_`.
    struct Plan {
        bool read_body = true;     // false: answered from the head, the body never read
        bool body_to_read = false; // the body is read and has not all arrived with the head
        bool ask_for_body = false; // `100 Continue` goes out before the body is read
        bool blocking = false;     // the application is called on a blocking thread
    };

    asio::awaitable<std::optional<Plan>> read_request(bool first);
    [[nodiscard]] bool waits_for_budget() const {
        return serving_.budget != nullptr && serving_.budget->releasing();
    }
    // Before the next request: a request not yet read goes through the
    // workers' queue anyway, behind the other connections; one already
    // buffered does not.
    [[nodiscard]] bool gives_turn() const { return takes_turn_ && in_.has_unparsed(); }
    asio::awaitable<void> give_way();
    asio::awaitable<void> refuse_head(Incoming::Head head);
    Plan decide();
    // Asks the application about the head: out of line, so that the common
    // case of decide() costs a request no call.
    [[gnu::noinline]] void admit(Plan& plan, bool waits);
    asio::awaitable<bool> read_body(const Plan& plan);
    asio::awaitable<Response> call_on_blocking_thread(bool body_read);
    Response respond(const Plan& plan);
    Response call_application(bool body_read, Clock::duration queued = {});

    // Writing: what the socket takes at once, then the rest as the peer reads.
    enum class Sent { all, some, failed };
    [[nodiscard]] bool batches(const Response& response) const;
    [[nodiscard]] Framing framing(bool keep_alive) const;
    Sent send_answer(const Response& response, bool keep_alive);
    Sent send_answer(const Response& response, Framing framing);
    Sent send_now();
    asio::awaitable<bool> send_rest(Sent sent, std::size_t held = 0);
    asio::awaitable<void> answer_and_close(unsigned status);
    asio::awaitable<void> linger();
    asio::awaitable<bool> read_more();
    void release_large_buffers();

    // A wait that failed: reported when its deadline ended it, a write as
    // what ended it.
    void report_deadline(Wait wait) const {
        switch (deadline_.cut()) {
        case Deadline::Cut::none:
            return;
        case Deadline::Cut::deadline:
            reporter_.timed_out(in_, wait);
            return;
        case Deadline::Cut::rate:
            reporter_.timed_out(in_, Wait::rate);
            return;
        case Deadline::Cut::budget:
            reporter_.timed_out(in_, Wait::budget);
            return;
        }
    }

    tcp::socket socket_;
    Deadline deadline_;
    const Serving serving_;
    const ServerSettings& settings_;
    const WriteLimits write_limits_;
    Reporter reporter_;
    Incoming in_;
    std::optional<Response> answer_; // decided from the head, or made on a blocking thread
    bool quick_ = false;             // the last answer was made within `quick_answer`
    bool takes_turn_ = false;        // the last call kept the worker longer than that
    std::string head_;
    Outgoing out_; // the answer being written
};

asio::awaitable<void> Session::run() {
    for (bool first = true;; first = false) {
        if (gives_turn()) {
            co_await give_way();
        }
        const std::optional<Plan> plan = co_await read_request(first);
        if (!plan) {
            co_return;
        }
        if (plan->blocking) {
            answer_ = co_await call_on_blocking_thread(plan->read_body);
        }
        const Response response = respond(*plan);
        const bool keep_alive = in_.keep_alive(plan->read_body);
        if (batches(response)) {
            // Let the connections whose requests are already waiting run
            // first, so that their answers leave together (see batches).
            co_await asio::post(socket_.get_executor(), asio::use_awaitable);
        }
        const Sent sent = send_answer(response, keep_alive);
        bool written = sent == Sent::all;
        if (!written) {
            written = co_await send_rest(sent, response.body.memory());
        }
        reporter_.answered(in_, response, written);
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

// Reads until the whole head (and whatever of the body came with it) is in,
// within the head deadline, then as much of the body as the head's plan
// wants; the answer is made once the budget allows. nullopt when the
// connection is done: closed, or a request refused.
asio::awaitable<std::optional<Session::Plan>> Session::read_request(bool first) {
    in_.next_request();
    deadline_.start(settings_.head_timeout);
    for (;;) {
        const auto head = in_.parse_head(first);
        if (head == Incoming::Head::complete) {
            break;
        }
        if (head != Incoming::Head::incomplete) {
            co_await refuse_head(head);
            co_return std::nullopt;
        }
        const bool more = co_await read_more();
        if (!more) {
            report_deadline(Wait::head);
            co_return std::nullopt;
        }
    }
    deadline_.clear();
    reporter_.head_done();
    const Plan plan = decide();
    if (plan.body_to_read) {
        const bool have_body = co_await read_body(plan);
        if (!have_body) {
            co_return std::nullopt;
        }
    }
    if (waits_for_budget()) {
        co_await give_way();
    }
    co_return plan;
}

// Malformed and oversized heads are answered and closed; the HTTP/2 preface
// is closed without an answer.
asio::awaitable<void> Session::refuse_head(Incoming::Head head) {
    if (head == Incoming::Head::http2_preface) {
        reporter_.refused(in_, 0, "HTTP/2 connection preface");
        co_await linger();
        co_return;
    }
    const auto refusal = in_.head_refusal();
    reporter_.refused(in_, refusal.status, refusal.reason);
    co_await answer_and_close(refusal.status);
}

// What the head decides before any body is read. The application is asked
// only when it matters: for a client that waits for `100 Continue` (is its
// body wanted, or is the answer already known?) and with blocking threads
// (does the call block?). Else the body is read and the call made inline.
Session::Plan Session::decide() {
    Plan plan;
    const bool waits = in_.awaits_continue();
    if (waits || serving_.blocking != nullptr) {
        admit(plan, waits);
    }
    plan.body_to_read = plan.read_body && !in_.body_done();
    return plan;
}

void Session::admit(Plan& plan, bool waits) {
    auto admission = serving_.application.admit(in_.request(false));
    answer_ = std::move(admission.answer);
    plan.blocking = serving_.blocking != nullptr && admission.blocking && !answer_;
    plan.read_body = !waits || (!answer_ && admission.takes_body);
    plan.ask_for_body = waits && plan.read_body;
}

// Reads the rest of the body within the body deadline, after asking for it
// when the client waits for that, or decides that it is too large to read.
// False when the connection is done (closed, or a malformed body answered).
asio::awaitable<bool> Session::read_body(const Plan& plan) {
    if (in_.body_exceeds_limit()) {
        in_.refuse_body();
        co_return true;
    }
    if (plan.ask_for_body) {
        out_.clear();
        out_.add(asio::buffer(continue_line));
        const bool asked = co_await send_rest(send_now());
        if (!asked) {
            co_return false;
        }
    }
    deadline_.start(settings_.body_timeout);
    for (auto body = in_.parse_body(); body != Incoming::Body::complete; body = in_.parse_body()) {
        if (body == Incoming::Body::malformed) {
            reporter_.refused(in_, 400, {});
            co_await answer_and_close(400);
            co_return false;
        }
        const bool more = co_await read_more();
        if (!more) {
            report_deadline(Wait::body);
            co_return false;
        }
    }
    deadline_.clear();
    co_return true;
}

// The other connections go first: after a call that kept the worker long,
// and until the answers given up for the budget have released their memory
// (see AnswerBudget), since the answer about to be made would add to it.
asio::awaitable<void> Session::give_way() {
    takes_turn_ = false;
    do {
        co_await asio::post(socket_.get_executor(), asio::use_awaitable);
    } while (waits_for_budget());
}

// The call goes to a blocking thread; the session waits for it without
// holding a worker and goes on on its own strand.
asio::awaitable<Response> Session::call_on_blocking_thread(bool body_read) {
    co_return co_await asio::co_spawn(
        *serving_.blocking,
        [this, body_read, queued = Clock::now()]() -> asio::awaitable<Response> {
            co_return call_application(body_read, Clock::now() - queued);
        },
        asio::use_awaitable);
}

// The answer decided before the call (from the head, or on a blocking
// thread), else the application's.
Response Session::respond(const Plan& plan) {
    if (!answer_) {
        Response response = call_application(plan.read_body);
        takes_turn_ = !quick_;
        return response;
    }
    // Made on a blocking thread, or decided from the head: the worker was
    // not kept.
    takes_turn_ = false;
    Response response = std::move(*answer_);
    answer_.reset();
    return response;
}

Response Session::call_application(bool body_read, Clock::duration queued) {
    Request request = in_.request(body_read);
    request.queued = queued;
    // The application does not throw by contract; if it does, the client
    // gets a bare 500 and the server carries on.
    const auto failed = [](std::string message) {
        Response response;
        response.status = 500;
        response.failure = std::make_shared<const Failure>(Failure{"exception", 0, std::move(message)});
        return response;
    };
    try {
        const auto started = Clock::now();
        Response response = serving_.application(request);
        quick_ = Clock::now() - started < quick_answer;
        return response;
    } catch (const std::exception& e) {
        return failed(e.what());
    } catch (...) {
        return failed("unknown exception");
    }
}

// With batching, a small answer made quickly waits for one round through
// the scheduler: under load the client is then woken once per batch of
// answers instead of once per answer, and with nothing waiting the round is
// short. Answers that took long to make (a write waits for the disk) or are
// large go at once: the wake-up is no part of their cost, and a large body
// is better released soon.
bool Session::batches(const Response& response) const {
    return settings_.batch_answers && quick_ && response.body.size() <= small_answer;
}

// The answer to an understood request echoes its version; HTTP/1.0 keeps the
// connection only when asked to, and then says so.
Framing Session::framing(bool keep_alive) const {
    const bool http10 = in_.http10();
    Framing framing;
    framing.http10 = http10;
    framing.connection = !keep_alive ? Framing::Connection::close
                         : http10    ? Framing::Connection::keep_alive
                                     : Framing::Connection::none;
    return framing;
}

Session::Sent Session::send_answer(const Response& response, bool keep_alive) {
    return send_answer(response, framing(keep_alive));
}

Session::Sent Session::send_answer(const Response& response, Framing framing) {
    head_.clear();
    write_response_head(head_, response, framing, http_date_now());
    // Head and body leave in one gathered write; the body is not copied.
    out_.clear();
    out_.add(asio::buffer(head_));
    if (sends_body(response, in_.is_head_method())) {
        response.body.for_each_piece([this](std::string_view piece) { out_.add(asio::buffer(piece)); });
    }
    return send_now();
}

// Most answers fit into the socket's send buffer: written here and now,
// without a round through the scheduler and without a deadline, so the body
// is released as soon as it has left. What does not fit stays in `out_`.
Session::Sent Session::send_now() {
    const error_code ec = out_.write_now(socket_);
    if (!ec) {
        return Sent::all;
    }
    return ec == asio::error::would_block || ec == asio::error::try_again ? Sent::some : Sent::failed;
}

// Completes what send_now began; true once everything has left. The rest
// goes as the peer reads it, watched by the deadline: a peer that takes
// nothing for the write timeout, or too little for the minimum rate, is
// given up, one that keeps reading is served to the end. Meanwhile the
// answer's `held` bytes count in the budget for unsent answers.
asio::awaitable<bool> Session::send_rest(Sent sent, std::size_t held) {
    if (sent != Sent::some) {
        co_return sent == Sent::all;
    }
    AnswerBudget::Hold hold(held > 0 ? serving_.budget : nullptr, held, deadline_, socket_.get_executor());
    deadline_.start_answer(write_limits_, out_.sent(), hold.taken());
    hold.enter();
    while (!out_.done()) {
        auto [ec, n] = co_await socket_.async_write_some(out_.buffers(), use_tuple);
        if (ec) {
            report_deadline(Wait::write);
            co_return false;
        }
        out_.consume(n);
        deadline_.handed(n);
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
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    deadline_.start(settings_.linger);
    for (;;) {
        auto [ec, n] = co_await socket_.async_read_some(in_.scratch(), use_tuple);
        if (ec) {
            co_return;
        }
    }
}

// One read into the buffer, within the deadline set for the current wait.
asio::awaitable<bool> Session::read_more() {
    const auto room = in_.prepare();
    if (room.size() == 0) {
        co_return false;
    }
    auto [ec, n] = co_await socket_.async_read_some(room, use_tuple);
    if (ec) {
        co_return false;
    }
    in_.commit(n);
    co_return true;
}

// A rare large request or answer must not pin its memory for the
// connection's life.
void Session::release_large_buffers() {
    in_.release_if_larger_than(kept_buffer);
    out_.release_if_larger_than(kept_buffer);
}

} // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, Serving serving) {
    const auto executor = socket.get_executor();
    if (serving.observer != nullptr) {
        serving.observer->opened();
    }
    std::optional<Session> session;
    try {
        session.emplace(std::move(socket), serving);
        if (session->make_non_blocking()) {
            co_await session->run();
        }
    } catch (...) {
        // Out of memory and the like: drop this connection, keep serving.
    }
    if (serving.observer != nullptr) {
        serving.observer->closed();
    }
    if (session) {
        session->stop_deadline();
        // A wake-up of the deadline already queued runs (and does nothing)
        // before the session goes.
        co_await asio::post(executor, asio::use_awaitable);
    }
}

} // namespace quorix::http
