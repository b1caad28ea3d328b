#pragma once
// The metrics that QUORIX_METRICS turns on: the counting observer of the
// API's server, and a server of their own, with one worker, that answers
// scrapes on the metrics' address, apart from the API's listener and workers.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "http/listener.hpp"
#include "http/observer.hpp"
#include "http/server.hpp"
#include "metrics/http_metrics.hpp"
#include "metrics/registry.hpp"

namespace quorix {

class MetricsService {
public:
    // Binds `address` (an IP address literal and port; port 0 lets the system
    // pick one) and builds the metrics; `version` labels quorix_build_info.
    // The error says why the address could not be bound.
    static tl::expected<std::unique_ptr<MetricsService>, std::string> bind(std::string_view address,
                                                                           std::string_view version);

    // The observer to give the API's server.
    [[nodiscard]] std::shared_ptr<http::Observer> observer() const { return http_; }
    // The address as bound: with the port the system picked for port 0.
    [[nodiscard]] const std::string& address() const noexcept { return address_; }

    // Starts answering scrapes, on a worker thread of their own.
    tl::expected<void, std::string> start();

private:
    MetricsService() = default;

    std::string address_;
    http::ListeningSocket listener_;
    std::shared_ptr<metrics::HttpMetrics> http_;
    std::shared_ptr<metrics::Registry> registry_;
    std::unique_ptr<http::Server> server_;
};

} // namespace quorix
