/*
 * Records server events into per-thread blocks and sums them on a scrape. Each event method adds
 * to the calling thread's block with single-writer counters, so recording takes no lock. collect
 * adds up every block and writes the request, duration, body-byte, connection, timeout and refusal
 * families. A route's slot is looked up in routes_ and cached per thread, keyed by the route
 * view's pointer and length.
 */
#include "metrics/http_metrics.hpp"

#include <algorithm>
#include <cstdint>

namespace quorix::metrics {
namespace {

// Indexed by the value of http::Wait, so this order must match that enum's.
constexpr std::array<std::string_view, 5> wait_labels = {"head", "body", "write", "rate",
                                                         "budget"}; // by http::Wait

// Picks the index in refused_labels for a refusal: status 0 (closed without an answer) goes to 3,
// 414 to 1, 431 to 2, and any other status to 0. These indexes must match the order of
// refused_labels.
std::size_t refused_slot(unsigned status) noexcept {
    switch (status) {
    case 0:
        return 3;
    case 414:
        return 1;
    case 431:
        return 2;
    default:
        return 0;
    }
}

} // namespace

void HttpMetrics::answered(const http::Answered& event) {
    Block& block = blocks_.local();
    auto& last = block.last_route;
    // The cache compares the view's address and size, not its text. A route handed over from the
    // same storage as last time skips routes_.slot, and a null cached pointer forces the first
    // lookup.
    if (event.route.data() != last.data || event.route.size() != last.size || last.data == nullptr) {
        last = LastRoute{event.route.data(), event.route.size(), routes_.slot(event.route)};
    }
    const std::size_t route = last.slot;
    // One counter per route, method slot and status class; an unknown method or status out of
    // range lands in the last slot of its dimension.
    block.requests[route][method_slot(event.method)][status_class_slot(event.status)].add(1);
    block.durations[route].observe(event.duration);
    block.body_bytes[route].add(event.body_bytes);
}

void HttpMetrics::timed_out(const http::TimedOut& event) {
    Block& block = blocks_.local();
    if (event.idle) {
        block.idle_closes.add(1);
    } else {
        // The wait's value indexes deadline_closes; an idle close is counted apart from every
        // wait.
        block.deadline_closes[static_cast<std::size_t>(event.wait)].add(1);
    }
}

void HttpMetrics::refused(const http::Refused& event) {
    blocks_.local().refused[refused_slot(event.status)].add(1);
}

void HttpMetrics::opened() {
    blocks_.local().opened.add(1);
}

void HttpMetrics::closed() {
    blocks_.local().closed.add(1);
}

void HttpMetrics::collect(Exposition& out) const {
    // Each scrape sums into these local totals, starting from zero, so collect keeps no state
    // between scrapes.
    std::array<std::array<std::array<std::uint64_t, classes>, methods>, routes> requests{};
    std::array<TimeHistogramTotals, routes> durations{};
    std::array<std::uint64_t, routes> body_bytes{};
    std::uint64_t opened = 0;
    std::uint64_t closed = 0;
    std::array<std::uint64_t, wait_labels.size()> deadline_closes{};
    std::uint64_t idle_closes = 0;
    std::array<std::uint64_t, refused_labels.size()> refused{};
    blocks_.for_each([&](const Block& block) {
        // Closings before openings: a closing seen implies its opening
        // seen (counter.hpp), so the open connections never go below zero.
        closed += block.closed.get();
    });
    // This second pass reads every other counter after all closings, the order the comment above
    // needs.
    blocks_.for_each([&](const Block& block) {
        opened += block.opened.get();
        for (std::size_t r = 0; r < routes; ++r) {
            for (std::size_t m = 0; m < methods; ++m) {
                for (std::size_t c = 0; c < classes; ++c) {
                    requests[r][m][c] += block.requests[r][m][c].get();
                }
            }
            // Merges the block's histogram for the route into the scrape's totals.
            durations[r].add(block.durations[r]);
            body_bytes[r] += block.body_bytes[r].get();
        }
        for (std::size_t w = 0; w < deadline_closes.size(); ++w) {
            deadline_closes[w] += block.deadline_closes[w].get();
        }
        idle_closes += block.idle_closes.get();
        for (std::size_t s = 0; s < refused.size(); ++s) {
            refused[s] += block.refused[s].get();
        }
    });

    // The routes in the order of their first request, then the unmatched.
    std::array<std::size_t, routes> order{};
    // Routes given a slot so far; writing order[given] needs given to be less than routes.
    const std::size_t given = routes_.given();
    for (std::size_t i = 0; i < given; ++i) {
        order[i] = i;
    }
    order[given] = RouteSlots::unmatched;
    const auto shown = std::span(order.data(), given + 1);

    out.family("quorix_http_requests_total", Type::counter,
               "Requests answered, by route pattern, method and status class.");
    for (const std::size_t r : shown) {
        for (std::size_t m = 0; m < methods; ++m) {
            const auto& by_class = requests[r][m];
            // A method with no requests on a route is skipped whole; once any class has a count,
            // all five classes are written, zeros included.
            if (std::all_of(by_class.begin(), by_class.end(), [](std::uint64_t n) { return n == 0; })) {
                continue;
            }
            for (std::size_t c = 0; c < classes; ++c) {
                out.sample("quorix_http_requests_total",
                           {{"route", routes_.label(r)},
                            {"method", method_labels[m]},
                            {"status_class", status_class_labels[c]}},
                           by_class[c]);
            }
        }
    }
    out.family("quorix_http_request_duration_seconds", Type::histogram,
               "Time from a request's complete head to the last byte of its answer handed to the system, by "
               "route pattern.");
    for (const std::size_t r : shown) {
        // Only routes with at least one request appear in the histogram.
        if (durations[r].count() != 0) {
            out.histogram("quorix_http_request_duration_seconds", {{"route", routes_.label(r)}},
                          durations[r]);
        }
    }
    out.family("quorix_http_response_body_bytes_total", Type::counter,
               "Bytes of answer bodies sent (none for HEAD), by route pattern.");
    for (const std::size_t r : shown) {
        // The request count decides here too, so a route appears in the body-bytes family exactly
        // when it appears in the duration histogram.
        if (durations[r].count() != 0) {
            out.sample("quorix_http_response_body_bytes_total", {{"route", routes_.label(r)}}, body_bytes[r]);
        }
    }
    out.family("quorix_http_connections_accepted_total", Type::counter, "Connections accepted.");
    out.sample("quorix_http_connections_accepted_total", {}, opened);
    out.family("quorix_http_connections_open", Type::gauge, "Connections open now.");
    // Closings are read before openings, so closed should not exceed opened; min keeps the
    // subtraction from wrapping below zero regardless.
    out.sample("quorix_http_connections_open", {}, opened - std::min(opened, closed));
    out.family("quorix_http_deadline_closes_total", Type::counter,
               "Connections closed because a request's head or body did not arrive in time, or its answer "
               "was not taken in time, by the wait.");
    // Every wait is written, even with a zero count, so each label is always present.
    for (std::size_t w = 0; w < wait_labels.size(); ++w) {
        out.sample("quorix_http_deadline_closes_total", {{"wait", wait_labels[w]}}, deadline_closes[w]);
    }
    out.family("quorix_http_idle_closes_total", Type::counter,
               "Connections closed after waiting for a request of which no byte came.");
    out.sample("quorix_http_idle_closes_total", {}, idle_closes);
    out.family("quorix_http_refused_requests_total", Type::counter,
               "Requests refused as malformed HTTP, by the status answered before closing (none: closed "
               "without an answer).");
    // Every refusal status is written as well, zeros included.
    for (std::size_t s = 0; s < refused_labels.size(); ++s) {
        out.sample("quorix_http_refused_requests_total", {{"status", refused_labels[s]}}, refused[s]);
    }
}

} // namespace quorix::metrics
