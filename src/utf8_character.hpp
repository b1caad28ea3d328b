#pragma once
// The UTF-8 character at the front of a text, for code that walks outside
// text character by character (mistyped options, log values).

#include <algorithm>
#include <cstddef>
#include <string_view>

#include <cli_common/json/utf8.hpp>

namespace quorix {

// The length of the well-formed UTF-8 character that starts `text`, or 0
// when none does (a stray continuation byte, a truncated or overlong form).
inline std::size_t utf8_character_length(std::string_view text) noexcept {
    // A lead byte alone is never well-formed, so the first length that is
    // well-formed is the character's.
    for (std::size_t length = 1; length <= std::min<std::size_t>(4, text.size()); ++length) {
        if (cli_common::json::valid_utf8(text.substr(0, length))) {
            return length;
        }
    }
    return 0;
}

} // namespace quorix
