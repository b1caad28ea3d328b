#pragma once
// The port of an address text such as "127.0.0.1:3030", as the listener
// reads it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/decimal.hpp"

namespace quorix::http {

// Digits only, at most 65535.
inline std::optional<std::uint16_t> parse_port(std::string_view text) noexcept {
    const auto port = parse_decimal<std::uint16_t>(text, PlusSign::refused);
    return port ? std::optional<std::uint16_t>(*port) : std::nullopt;
}

} // namespace quorix::http
