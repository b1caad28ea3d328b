#pragma once
// The metrics of the API's HTTP server: an observer of the server
// (http/observer.hpp) that counts what it reports, each worker in a block of
// its own, and writes the sums when scraped.
//
//   quorix_http_requests_total{route,method,status_class}   answered requests
//   quorix_http_request_duration_seconds{route}              histogram, head to answer sent
//   quorix_http_response_body_bytes_total{route}             bytes of answer bodies sent
//   quorix_http_connections_accepted_total
//   quorix_http_connections_open
//   quorix_http_deadline_closes_total{wait}                  head, body, write, rate, budget
//   quorix_http_idle_closes_total                            persistent connections left unused
//   quorix_http_refused_requests_total{status}               400, 414, 431, none
//
// The requests of a route and method appear with their first one, in every
// status class at once, so that the first 500 is an increase from 0; the
// durations and bytes of a route with its first request; the others are
// always shown.

#include <array>
#include <cstddef>

#include "http/observer.hpp"
#include "metrics/counter.hpp"
#include "metrics/exposition.hpp"
#include "metrics/http_labels.hpp"
#include "metrics/per_thread.hpp"
#include "metrics/route_slots.hpp"
#include "metrics/time_histogram.hpp"

namespace quorix::metrics {

class HttpMetrics final : public http::Observer {
public:
    void answered(const http::Answered& event) override;
    void timed_out(const http::TimedOut& event) override;
    void refused(const http::Refused& event) override;
    void opened() override;
    void closed() override;

    // Writes the families above.
    void collect(Exposition& out) const;

    // The statuses of refused requests, as labels: the HTTP layer refuses
    // with 400 (anything malformed), 414 or 431, or closes without an answer.
    static constexpr std::array<std::string_view, 4> refused_labels = {"400", "414", "431", "none"};

private:
    static constexpr std::size_t routes = RouteSlots::count;
    static constexpr std::size_t methods = method_labels.size();
    static constexpr std::size_t classes = status_class_labels.size();

    // The slot of the route last answered on a thread, by the place of its
    // pattern's text (which stays where it is, see http::Answered): a run of
    // requests for one route finds its slot without comparing text.
    struct LastRoute {
        const char* data = nullptr;
        std::size_t size = 0;
        std::size_t slot = 0;
    };

    // One worker's counts, on cache lines of their own.
    struct alignas(64) Block {
        LastRoute last_route; // the worker's own, never read by a scrape
        std::array<std::array<std::array<Counter, classes>, methods>, routes> requests{};
        std::array<TimeHistogram, routes> durations{};
        std::array<Counter, routes> body_bytes{};
        Counter opened;
        Counter closed;
        std::array<Counter, 5> deadline_closes{}; // by http::Wait
        Counter idle_closes;
        std::array<Counter, refused_labels.size()> refused{};
    };

    RouteSlots routes_;
    PerThread<Block> blocks_;
};

} // namespace quorix::metrics
