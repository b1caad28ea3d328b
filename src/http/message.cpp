#include "http/message.hpp"

#include <algorithm>

namespace quorix::http {

void Headers::add(std::string_view name, std::string_view value) noexcept {
    // The application writes a handful of fixed headers; running out means a
    // programming error, and dropping the field is safer than overflowing.
    if (size_ < capacity) {
        items_[size_++] = Header{name, value};
    }
}

void Headers::set(std::string_view name, std::string_view value) noexcept {
    auto* first = items_.data();
    auto* last = first + size_;
    auto* out = std::remove_if(first, last, [&](const Header& h) { return h.name == name; });
    size_ = static_cast<std::size_t>(out - first);
    add(name, value);
}

std::optional<std::string_view> Headers::get(std::string_view name) const noexcept {
    for (const auto& h : *this) {
        if (h.name == name) {
            return h.value;
        }
    }
    return std::nullopt;
}

std::size_t Headers::count(std::string_view name) const noexcept {
    return static_cast<std::size_t>(
        std::count_if(begin(), end(), [&](const Header& h) { return h.name == name; }));
}

} // namespace quorix::http
