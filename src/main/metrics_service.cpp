#include "main/metrics_service.hpp"

#include <utility>

#include "metrics/process_metrics.hpp"
#include "metrics/scrape_endpoint.hpp"

namespace quorix {

tl::expected<std::unique_ptr<MetricsService>, std::string> MetricsService::bind(std::string_view address,
                                                                                std::string_view version) {
    auto listener = http::resolve_and_bind(address);
    if (!listener) {
        return tl::make_unexpected(std::move(listener.error()));
    }
    std::unique_ptr<MetricsService> service(new MetricsService());
    service->address_ =
        std::string(address.substr(0, address.rfind(':') + 1)) + std::to_string(listener->local_port());
    service->listener_ = std::move(*listener);
    service->http_ = std::make_shared<metrics::HttpMetrics>();
    service->registry_ = std::make_shared<metrics::Registry>();
    service->registry_->add([http = service->http_](metrics::Exposition& out) { http->collect(out); });
    service->registry_->add(metrics::collect_process);
    service->registry_->add([version = std::string(version)](metrics::Exposition& out) {
        metrics::collect_build_info(out, version);
    });
    return service;
}

tl::expected<void, std::string> MetricsService::start() {
    // Scrapes are few and small: one worker.
    auto server = http::Server::create(http::ServerSettings{}, 1);
    if (!server) {
        return tl::make_unexpected(std::move(server.error()));
    }
    server_ = std::move(*server);
    return server_->start(std::move(listener_), metrics::scrape_endpoint(registry_));
}

} // namespace quorix
