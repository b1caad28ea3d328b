#pragma once
// How much the server writes to its log on standard error: the value of the
// environment variable QUORIX_LOG, read once at start-up.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorix::log {

enum class LogLevel : std::uint8_t {
    off,      // unset or empty: no log at all
    errors,   // answers with status 500, connections closed by a deadline or refused, serving
    requests, // the same and one line per answered request
};

// The level a value of QUORIX_LOG names: "" (off), "errors" or "requests";
// nullopt for anything else.
[[nodiscard]] std::optional<LogLevel> parse_log_level(std::string_view text) noexcept;

// The value that names `level` ("" for off).
[[nodiscard]] std::string_view log_level_name(LogLevel level) noexcept;

} // namespace quorix::log
