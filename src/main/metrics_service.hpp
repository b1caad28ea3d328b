#pragma once
// The metrics that QUORIX_METRICS turns on: the counting observer of the
// API's server, the counting store in front of the task store with the
// store's wait observer, and a server of their own, with one worker, that
// answers scrapes on the metrics' address, apart from the API's listener and
// workers.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "db/task_store.hpp"
#include "db/wait_observer.hpp"
#include "http/listener.hpp"
#include "http/observer.hpp"
#include "http/server.hpp"
#include "metrics/http_metrics.hpp"
#include "metrics/registry.hpp"
#include "metrics/store_labels.hpp"
#include "metrics/store_metrics.hpp"

namespace quorix {

class MetricsService {
public:
    // The metrics of a server on a store of kind `store`; `version` labels
    // quorix_build_info.
    MetricsService(std::string_view version, metrics::StoreKind store);

    // The observer to give the API's server.
    [[nodiscard]] std::shared_ptr<http::Observer> observer() const { return http_; }
    // The wait observer to give the store when it is opened.
    [[nodiscard]] db::SharedWaitObserver store_waits() const { return store_; }
    // `store` with every call counted, to give the application.
    [[nodiscard]] db::SharedStore counted(db::SharedStore store) const;

    // Binds `address` (an IP address literal and port; port 0 lets the system
    // pick one). The error says why the address could not be bound.
    tl::expected<void, std::string> bind(std::string_view address);
    // The address as bound: with the port the system picked for port 0.
    [[nodiscard]] const std::string& address() const noexcept { return address_; }

    // Starts answering scrapes, on a worker thread of their own.
    tl::expected<void, std::string> start();

private:
    std::string address_;
    http::ListeningSocket listener_;
    std::shared_ptr<metrics::HttpMetrics> http_;
    std::shared_ptr<metrics::StoreMetrics> store_;
    std::shared_ptr<metrics::Registry> registry_;
    std::unique_ptr<http::Server> server_;
};

} // namespace quorix
