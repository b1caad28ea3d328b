/*
 * Builds the metrics listener's single handler, which owns a shared registry and renders it afresh
 * on each GET or HEAD of /metrics.
 */
#include "metrics/scrape_endpoint.hpp"

#include <utility>

#include "http/router.hpp"

namespace quorix::metrics {

http::Application scrape_endpoint(std::shared_ptr<const Registry> registry) {
    return [registry = std::move(registry)](const http::Request& request) {
        http::Response response;
        // Only the path is compared, so a query string such as /metrics?x=1 still gets an answer.
        if (http::split_target(request.target).path != "/metrics") {
            response.status = 404;
            return response;
        }
        const bool head = request.method == "HEAD";
        if (!head && request.method != "GET") {
            response.status = 405;
            response.headers.add("allow", "GET,HEAD");
            return response;
        }
        response.headers.add("content-type", exposition_content_type);
        response.body = registry->render();
        // HEAD renders the body only to learn its length, then drops it, so it reports the length
        // GET would send.
        if (head) {
            response.content_length = response.body.size();
            response.body.clear();
        }
        return response;
    };
}

} // namespace quorix::metrics
