/*
 * Builds the permissive cross-origin headers: preflight makes a complete 200 answer for an OPTIONS
 * request, and decorate adds headers to an answer the application already made, keeping any vary
 * values it set.
 */
#include "http/cors.hpp"

namespace quorix::http::cors {

Response preflight(std::optional<std::string_view> allow) {
    Response response;
    response.status = 200;
    if (allow) {
        response.headers.add("allow", *allow);
    }
    response.headers.add("access-control-allow-origin", "*");
    response.headers.add("vary", vary_value);
    response.headers.add("access-control-allow-methods", "*");
    response.headers.add("access-control-allow-headers", "*");
    return response;
}

void decorate(Response& response) noexcept {
    response.headers.set("access-control-allow-origin", "*");
    response.headers.add("vary", vary_value);
    response.headers.set("access-control-expose-headers", "*");
}

} // namespace quorix::http::cors
