#pragma once
// The server's log on standard error, enabled by QUORIX_LOG: the observer of
// the HTTP layer that turns its reports into logfmt lines (logfmt.hpp) and
// hands them to a LineSink.
//
// Every line starts with `time` and `event`:
//   serving  once, when serving has started: host, port (the bound one),
//            db_path (or, with PostgreSQL, database_url with its password
//            masked), workers, log, and with QUORIX_METRICS metrics (the
//            metrics' address as bound)
//   request  an answered request: peer, method, target, status, body_bytes,
//            duration_us; complete=false when the answer was not written
//            whole; with a 500 whose cause is known, error_kind, error_code
//            and error
//   timeout  a deadline closed the connection: wait (head, body, or for an
//            answer write, rate or budget), peer, the request's method and
//            target but for head waits, idle=true for a head wait on which no
//            byte of a request came
//   refused  the HTTP layer refused a request and closed the connection:
//            peer, status (absent when nothing was answered), reason, and the
//            method and target when the head was read
//   log_dropped  lines lost because standard error did not keep up: lines
// At `errors`: serving, requests answered 500, timeouts other than idle ones,
// refusals. At `requests`: every line.

#include <cstdint>
#include <memory>
#include <string_view>

#include "http/observer.hpp"
#include "log/level.hpp"
#include "log/line_sink.hpp"

namespace quorix::log {

// What the serving line says.
struct ServingFacts {
    std::string_view host;  // as set
    std::uint16_t port = 0; // as bound
    std::string_view db_path;
    unsigned workers = 0;
    std::string_view metrics{};      // the metrics' address; empty without metrics
    std::string_view database_url{}; // with its password masked; empty for SQLite
};

class ServerLog final : public http::Observer {
public:
    // Writes to `fd` (not owned) at `level`, which is not `off`.
    ServerLog(LogLevel level, int fd, std::size_t capacity = LineSink::default_capacity);

    void serving(const ServingFacts& facts);
    void answered(const http::Answered& event) override;
    void timed_out(const http::TimedOut& event) override;
    void refused(const http::Refused& event) override;

private:
    LogLevel level_;
    LineSink sink_;
};

// The log on standard error at `level`; none when it is `off`.
std::shared_ptr<ServerLog> open_server_log(LogLevel level);

} // namespace quorix::log
