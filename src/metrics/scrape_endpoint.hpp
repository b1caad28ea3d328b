#pragma once
// The application of the metrics' own listener: GET and HEAD /metrics answer
// the exposition of a registry; any other path is 404, any other method on
// /metrics 405. No route of the API's is served there, and the API serves
// no metrics.

#include <memory>

#include "http/message.hpp"
#include "metrics/registry.hpp"

namespace quorix::metrics {

[[nodiscard]] http::Application scrape_endpoint(std::shared_ptr<const Registry> registry);

} // namespace quorix::metrics
