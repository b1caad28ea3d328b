/*
 * Builds the scrape side of the metrics. The constructor creates the HTTP and store metrics and
 * registers four collectors in one registry: their own, the process metrics and the build info.
 * bind reserves the scrape address, and start serves the registry there. start needs a successful
 * bind before it, because it moves the bound listener into the server.
 */
#include "main/metrics_service.hpp"

#include <utility>

#include "metrics/counted_store.hpp"
#include "metrics/process_metrics.hpp"
#include "metrics/scrape_endpoint.hpp"

namespace quorix {

MetricsService::MetricsService(std::string_view version, metrics::StoreKind store)
    : http_(std::make_shared<metrics::HttpMetrics>()), store_(std::make_shared<metrics::StoreMetrics>(store)),
      registry_(std::make_shared<metrics::Registry>()) {
    // Each lambda captures its own copy of the shared pointer, so the collector holds its own
    // reference to the metrics it reads.
    registry_->add([http = http_](metrics::Exposition& out) { http->collect(out); });
    registry_->add([store_metrics = store_](metrics::Exposition& out) { store_metrics->collect(out); });
    registry_->add(metrics::collect_process);
    // The version is copied into a std::string because the string_view passed to the constructor
    // may not outlive it.
    registry_->add([version = std::string(version)](metrics::Exposition& out) {
        metrics::collect_build_info(out, version);
    });
}

db::SharedStore MetricsService::counted(db::SharedStore store) const {
    return metrics::counted_store(std::move(store), store_);
}

tl::expected<void, std::string> MetricsService::bind(std::string_view address) {
    auto listener = http::resolve_and_bind(address);
    if (!listener) {
        return tl::make_unexpected(std::move(listener.error()));
    }
    address_ =
        std::string(address.substr(0, address.rfind(':') + 1)) + std::to_string(listener->local_port());
    listener_ = std::move(*listener);
    return {};
}

tl::expected<void, std::string> MetricsService::start() {
    // Scrapes are few and small: one worker.
    auto server = http::Server::create(http::ServerSettings{}, 1);
    if (!server) {
        return tl::make_unexpected(std::move(server.error()));
    }
    server_ = std::move(*server);
    // listener_ is moved out here, so only one start follows each bind.
    return server_->start(std::move(listener_), metrics::scrape_endpoint(registry_));
}

} // namespace quorix
