#pragma once
// ASCII helpers: names and protocol tokens compared without regard to letter
// case, and hexadecimal digits. Bytes outside ASCII are left alone.

#include <cstddef>
#include <string_view>

namespace cli_common::ascii {

constexpr char to_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_lower(a[i]) != to_lower(b[i])) {
            return false;
        }
    }
    return true;
}

// The value of a hexadecimal digit of either case, or -1.
constexpr int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    const char lower = to_lower(c);
    if (lower >= 'a' && lower <= 'f') {
        return lower - 'a' + 10;
    }
    return -1;
}

// The digits of lower-case hexadecimal, indexed by value.
inline constexpr std::string_view lower_hex_digits = "0123456789abcdef";

} // namespace cli_common::ascii
