#pragma once
// The permissive cross-origin policy: every origin, method and request header
// is allowed and every response header exposed; no credentials, no max age.

#include <optional>
#include <string_view>

#include "http/message.hpp"

namespace quorix::http::cors {

inline constexpr std::string_view vary_value =
    "origin, access-control-request-method, access-control-request-headers";

// The answer to any OPTIONS request, whatever its headers. `allow` is the
// matched route's method set, absent when no route matches.
[[nodiscard]] Response preflight(std::optional<std::string_view> allow);

// Adds the headers of a regular (non-preflight) answer: allow-origin and
// expose-headers replace fields of the same name, vary is appended.
void decorate(Response& response) noexcept;

} // namespace quorix::http::cors
