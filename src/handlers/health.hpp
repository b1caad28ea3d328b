#pragma once
// The liveness answer; touches no data.

#include "http/message.hpp"

namespace quorix::handlers {

// 200 with the MessageResponse {"message":"OK"} as application/json.
[[nodiscard]] http::Response health_check();

} // namespace quorix::handlers
