/*
 * Builds the observer's events from the connection's Incoming request and the Response. The peer
 * text is computed once, in the constructor. Each entry point returns at once without an observer,
 * and report_answer is reached only through answered's null check. Durations count from the most
 * recent head_done.
 */
#include "http/reporter.hpp"

#include "http/response_writer.hpp"

namespace quorix::http {

namespace {

// "address:port", or "[address]:port" for IPv6.
std::string peer_text(const boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    // Fails when the peer is already gone; the text is then "unknown".
    const auto peer = socket.remote_endpoint(ec);
    if (ec) {
        return "unknown";
    }
    const auto address = peer.address().to_string();
    return (peer.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(peer.port());
}

} // namespace

Reporter::Reporter(Observer* observer, const boost::asio::ip::tcp::socket& socket) : observer_(observer) {
    if (observer_ != nullptr) {
        peer_ = peer_text(socket);
    }
}

void Reporter::report_answer(const Incoming& in, const Response& response, bool complete) const {
    Answered event;
    event.peer = peer_;
    event.method = in.method();
    event.target = in.target();
    event.route = response.route;
    event.status = response.status;
    // Counts only the body that sends_body says is written, so a HEAD answer reports 0 whatever
    // its body size.
    event.body_bytes = sends_body(response, in.is_head_method()) ? response.body.size() : 0;
    event.duration = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - head_done_);
    event.complete = complete;
    event.failure = response.failure.get();
    observer_->answered(event);
}

void Reporter::timed_out(const Incoming& in, Wait wait) const {
    if (observer_ == nullptr) {
        return;
    }
    TimedOut event;
    event.peer = peer_;
    event.wait = wait;
    event.idle = wait == Wait::head && in.idle();
    event.method = in.method();
    event.target = in.target();
    observer_->timed_out(event);
}

void Reporter::refused(const Incoming& in, unsigned status, std::string_view reason) const {
    if (observer_ == nullptr) {
        return;
    }
    // The parser's message is kept in a local string so that the reason view stays valid until
    // observer_->refused returns.
    const std::string message = reason.empty() ? in.parse_error().message() : std::string();
    Refused event;
    event.peer = peer_;
    event.status = status;
    event.reason = reason.empty() ? std::string_view(message) : reason;
    event.method = in.method();
    event.target = in.target();
    observer_->refused(event);
}

} // namespace quorix::http
