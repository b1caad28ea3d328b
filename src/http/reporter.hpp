#pragma once
// What one connection tells the server's observer about its requests: every
// answer, every wait that a deadline ended and every refused request (see
// observer.hpp); its opening and closing are told around the session, by
// serve_connection. Without an observer it does none of that work. Internal
// to the server.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "http/incoming.hpp"
#include "http/message.hpp"
#include "http/observer.hpp"

namespace quorix::http {

class Reporter {
public:
    Reporter(Observer* observer, const boost::asio::ip::tcp::socket& socket);

    // The current request's head is complete: its answer's duration counts
    // from now.
    void head_done() {
        if (observer_ != nullptr) {
            head_done_ = Clock::now();
        }
    }
    // The answer to the request that `in` holds, and whether it was written
    // whole.
    void answered(const Incoming& in, const Response& response, bool complete) const {
        if (observer_ != nullptr) {
            report_answer(in, response, complete);
        }
    }
    // A wait that a deadline ended.
    void timed_out(const Incoming& in, Wait wait) const;
    // A request refused before the application saw it, with the status sent
    // (0 for none) and why; an empty `reason` stands for the parser's message.
    void refused(const Incoming& in, unsigned status, std::string_view reason) const;

private:
    using Clock = std::chrono::steady_clock;

    void report_answer(const Incoming& in, const Response& response, bool complete) const;

    Observer* const observer_;
    std::string peer_; // the client's "address:port", when observed
    Clock::time_point head_done_{};
};

} // namespace quorix::http
