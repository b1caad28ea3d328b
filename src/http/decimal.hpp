#pragma once
// Decimal integers in text: the one reader of the server's numbers outside
// JSON. Each caller keeps its own sign rules and its own answer to a bad
// value: the port of a "host:port" address (http/port.hpp), the command
// line's --port and the PORT environment variable (main/cli.cpp), the id in a
// request path (handlers/extract.cpp) and the process's figures read from
// /proc (metrics/process_metrics.cpp). Header-only and free of I/O, so that
// any layer linking quorix_http_core may use it.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

namespace quorix::http {

enum class DecimalError : std::uint8_t { empty, invalid_digit, too_large, too_small };

// Whether a '+' may stand before the digits.
enum class PlusSign : bool { refused, allowed };

// All of `text` as a decimal T: an optional sign ('+' as `plus` says, '-' for a
// signed T only), then one or more digits, leading zeros allowed. Digits beyond
// T's range are too large (too small after a '-'), even when something else
// follows them.
template <std::integral T>
tl::expected<T, DecimalError> parse_decimal(std::string_view text, PlusSign plus) noexcept {
    if (text.empty()) {
        return tl::unexpected(DecimalError::empty);
    }
    if (plus == PlusSign::allowed && text.front() == '+') {
        text.remove_prefix(1);
        // std::from_chars would take the '-' of "+-1".
        if (text.empty() || text.front() == '-') {
            return tl::unexpected(DecimalError::invalid_digit);
        }
    }
    T value{};
    const char* const last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(text.data(), last, value);
    if (ec == std::errc::result_out_of_range) {
        return tl::unexpected(text.front() == '-' ? DecimalError::too_small : DecimalError::too_large);
    }
    if (ec != std::errc() || end != last) {
        return tl::unexpected(DecimalError::invalid_digit);
    }
    return value;
}

} // namespace quorix::http
