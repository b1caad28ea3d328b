#pragma once
// UTF-8 validation, as the JSON reader applies it to strings and as tools
// apply it to other outside text (path parameters, arguments, log values).

#include <cstddef>
#include <string_view>

namespace cli_common::json {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) noexcept;

// The length of the well-formed UTF-8 character that starts `text`, or 0
// when none does (a stray continuation byte, a truncated or overlong form),
// for code that walks outside text character by character.
std::size_t utf8_character_length(std::string_view text) noexcept;

} // namespace cli_common::json
