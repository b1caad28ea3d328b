#pragma once
// UTF-8 validation, as the JSON reader applies it to strings and as tools
// apply it to other outside text (path parameters, arguments).

#include <string_view>

namespace cli_common::json {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) noexcept;

} // namespace cli_common::json
