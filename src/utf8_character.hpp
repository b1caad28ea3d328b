#pragma once
// The UTF-8 character at the front of a text, for code that walks outside
// text character by character (mistyped options, log values).

#include <cstddef>
#include <string_view>

#include <cli_common/json/utf8.hpp>

namespace quorix {

// The length of the well-formed UTF-8 character that starts `text`, or 0
// when none does (a stray continuation byte, a truncated or overlong form).
inline std::size_t utf8_character_length(std::string_view text) noexcept {
    if (text.empty()) {
        return 0;
    }
    // The lead byte says the length; the check then refuses what is not a
    // lead, a short form and an overlong or surrogate one.
    const auto lead = static_cast<unsigned char>(text[0]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    return length <= text.size() && cli_common::json::valid_utf8(text.substr(0, length)) ? length : 0;
}

} // namespace quorix
