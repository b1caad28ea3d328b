/*
 * Maps each LogLevel to its QUORIX_LOG name and back through one table, so parsing and naming
 * always agree.
 */
#include "log/level.hpp"

#include <array>

namespace quorix::log {
namespace {

// Indexed by LogLevel.
constexpr std::array<std::string_view, 3> names = {"", "errors", "requests"};

} // namespace

std::optional<LogLevel> parse_log_level(std::string_view text) noexcept {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == text) {
            // The index of the matching name is the enumerator's value, so the table's order must
            // follow the enum's.
            return static_cast<LogLevel>(i);
        }
    }
    return std::nullopt;
}

std::string_view log_level_name(LogLevel level) noexcept {
    return names[static_cast<std::size_t>(level)];
}

} // namespace quorix::log
