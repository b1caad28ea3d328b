#pragma once
// The request metrics' labels besides the route (route_slots.hpp), each from
// a small fixed set whatever a client sends: the method, one of those the API
// serves or `other`, and the class of the status.

#include <array>
#include <cstddef>
#include <string_view>

namespace quorix::metrics {

// The methods of the routes, HEAD (answered wherever GET is) and OPTIONS
// (the preflight on any path); `other` last, for any other token.
inline constexpr std::array<std::string_view, 8> method_labels = {"GET",    "HEAD",  "POST",    "PUT",
                                                                  "DELETE", "PATCH", "OPTIONS", "other"};

// The index of `method` (as sent: methods are case-sensitive) in method_labels.
// By length first: every request passes here, and a comparison of a known
// length needs no call.
[[nodiscard]] constexpr std::size_t method_slot(std::string_view method) noexcept {
    constexpr std::size_t other = method_labels.size() - 1;
    const auto is = [method](std::size_t slot) { return method == method_labels[slot]; };
    switch (method.size()) {
    case 3:
        return is(0) ? 0 : is(3) ? 3 : other;
    case 4:
        return is(1) ? 1 : is(2) ? 2 : other;
    case 5:
        return is(5) ? 5 : other;
    case 6:
        return is(4) ? 4 : other;
    case 7:
        return is(6) ? 6 : other;
    default:
        return other;
    }
}

inline constexpr std::array<std::string_view, 5> status_class_labels = {"1xx", "2xx", "3xx", "4xx", "5xx"};

// The index of the class of `status` in status_class_labels; a status outside
// 100 to 599, which the server never sends, counts as 5xx.
[[nodiscard]] constexpr std::size_t status_class_slot(unsigned status) noexcept {
    if (status < 100 || status >= 600) {
        return status_class_labels.size() - 1;
    }
    return status / 100 - 1;
}

} // namespace quorix::metrics
