#pragma once
// The text of the `date` header (IMF-fixdate). It is on every answer, so each
// thread keeps the text of the current second and formats it once a second.

#include <ctime>
#include <string_view>

namespace quorix::http {

// Formats `seconds` since the epoch as "Tue, 15 Dec 2026 04:33:54 GMT".
// `out` must hold 29 characters; returns the text in it.
std::string_view format_http_date(std::time_t seconds, char (&out)[29]) noexcept;

// The current time as above. The view stays valid on this thread until the
// next call.
std::string_view http_date_now() noexcept;

} // namespace quorix::http
