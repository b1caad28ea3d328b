#include "handlers/health.hpp"

#include <string>

#include <cli_common/models/message_response.hpp>

namespace quorix::handlers {

http::Response health_check() {
    // The answer never changes: serialise it once.
    static const std::string body = cli_common::models::to_json(cli_common::models::MessageResponse{"OK"});
    http::Response response;
    response.headers.add("content-type", "application/json");
    response.body = body;
    return response;
}

} // namespace quorix::handlers
