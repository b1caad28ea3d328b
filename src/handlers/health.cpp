#include "handlers/health.hpp"

namespace quorix::handlers {

http::Response health_check() {
    http::Response response;
    response.headers.add("content-type", "application/json");
    response.body = R"({"message":"OK"})";
    return response;
}

} // namespace quorix::handlers
