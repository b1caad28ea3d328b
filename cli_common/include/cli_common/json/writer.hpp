#pragma once
// Compact JSON writing: every function appends straight to `out`.

#include <cstdint>
#include <string>
#include <string_view>

namespace cli_common::json {

// A JSON string: \" \\ \b \f \n \r \t escaped, other bytes below 0x20 as
// \u00xx (lower-case hex); '/' and non-ASCII bytes are written unchanged.
void write_string(std::string& out, std::string_view text);
void write_uint(std::string& out, std::uint64_t value);
void write_int(std::string& out, std::int64_t value);
inline void write_bool(std::string& out, bool value) {
    out.append(value ? "true" : "false");
}
inline void write_null(std::string& out) {
    out.append("null");
}

// Shortest digits that read back as the same double, in plain positional
// notation (never an exponent), with ".0" appended when there is no '.'.
// E.g. 2.0 -> "2.0", 1e-7 -> "0.0000001", -0.0 -> "-0.0".
void write_plain_double(std::string& out, double value);

// Debug quoting for error texts: "a\"b" with \" \\ \t \r \n \0 escaped and
// other control characters written as \u{1b}.
void write_debug_quoted(std::string& out, std::string_view text);

} // namespace cli_common::json
