/*
 * Appends JSON text to a caller's string: strings quoted with minimal escapes, unsigned and signed
 * integers in decimal, and doubles in plain decimal notation without an exponent. A separate debug
 * quoting writes control characters as braced hex escapes rather than JSON ones. Each writer only
 * appends and never clears `out`, so callers build a document by chaining calls.
 */
#include "cli_common/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "cli_common/ascii.hpp"
#include "string_scan.hpp"

namespace cli_common::json {
namespace {

// For each byte: 0 when written as is, the escape letter otherwise ('u' for
// \u00xx). '/' needs no escape and is written as is.
constexpr std::array<char, 256> escape_table = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c) {
        table[static_cast<std::size_t>(c)] = 'u';
    }
    // Runs after the 'u' fill, so that \b, \f, \n, \r and \t overwrite it with their short
    // letters; the quote and backslash get their letters here too.
    for (const auto escape : detail::short_escapes) {
        if (escape.byte != '/') {
            table[static_cast<unsigned char>(escape.byte)] = escape.letter;
        }
    }
    return table;
}();

} // namespace

void write_string(std::string& out, std::string_view text) {
    out.push_back('"');
    const char* run = text.data();
    const char* const end = text.data() + text.size();
    std::uint64_t unused = 0;
    // Copies each run of ordinary bytes whole, then escapes the one special byte that ended it;
    // non-ASCII bytes pass through unescaped and unchecked.
    for (;;) {
        const char* const special = detail::find_special(run, end, unused);
        out.append(run, special);
        if (special == end) {
            break;
        }
        const auto byte = static_cast<unsigned char>(*special);
        const char escape = escape_table[byte];
        if (escape == 'u') {
            const char code[6] = {
                '\\', 'u', '0', '0', ascii::lower_hex_digits[byte >> 4], ascii::lower_hex_digits[byte & 0xF]};
            out.append(code, sizeof code);
        } else {
            const char code[2] = {'\\', escape};
            out.append(code, sizeof code);
        }
        run = special + 1;
    }
    out.push_back('"');
}

void write_uint(std::string& out, std::uint64_t value) {
    // Twenty bytes hold the longest value, 18446744073709551615.
    char buffer[20];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void write_int(std::string& out, std::int64_t value) {
    // Twenty bytes also hold the longest signed value, -9223372036854775808, sign included.
    char buffer[20];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void write_plain_double(std::string& out, double value) {
    // NaN and infinities are written as the words NaN, inf and -inf rather than digits.
    if (std::isnan(value)) {
        out.append("NaN");
        return;
    }
    if (std::isinf(value)) {
        out.append(value < 0 ? "-inf" : "inf");
        return;
    }
    // Shortest round-trip digits in scientific form, e.g. "-1.25e+02", then
    // placed around the decimal point.
    char buffer[40];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const char* p = buffer;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    char digits[24];
    std::size_t count = 0;
    // Collects the significand's digits without the point: "-1.25e+02" leaves digits "125" and
    // exponent 2.
    while (p != result.ptr && *p != 'e') {
        if (*p != '.') {
            digits[count++] = *p;
        }
        ++p;
    }
    int exponent = 0;
    if (p != result.ptr) {
        ++p; // 'e'
        const bool negative = *p == '-';
        ++p; // sign
        std::from_chars(p, result.ptr, exponent);
        if (negative) {
            exponent = -exponent;
        }
    }
    // The decimal point sits after `point` digits.
    const long point = static_cast<long>(exponent) + 1;
    const auto n = static_cast<long>(count);
    // Traced: 1.5e-03 gives point -2, so "0.0015"; 1.25e+02 gives point 3, equal to count, so
    // "125.0"; 1.25e+00 gives point 1, so "1.25".
    if (point <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(digits, count);
    } else if (point >= n) {
        out.append(digits, count);
        out.append(static_cast<std::size_t>(point - n), '0');
        out.append(".0");
    } else {
        out.append(digits, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits + point, static_cast<std::size_t>(n - point));
    }
}

void write_debug_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
        case '"':
            out.append("\\\"");
            continue;
        case '\\':
            out.append("\\\\");
            continue;
        case '\t':
            out.append("\\t");
            continue;
        case '\r':
            out.append("\\r");
            continue;
        case '\n':
            out.append("\\n");
            continue;
        case '\0':
            out.append("\\0");
            continue;
        default:
            break;
        }
        unsigned code = 0;
        if (byte < 0x20 || byte == 0x7F) {
            code = byte;
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // C1 control characters (U+0080 to U+009F).
            code = static_cast<unsigned char>(text[i + 1]);
            ++i;
        } else {
            // Any other byte, including the rest of multibyte UTF-8, is copied unchanged.
            out.push_back(text[i]);
            continue;
        }
        out.append("\\u{");
        if (code >= 0x10) {
            out.push_back(ascii::lower_hex_digits[code >> 4]);
        }
        out.push_back(ascii::lower_hex_digits[code & 0xF]);
        out.push_back('}');
    }
    out.push_back('"');
}

} // namespace cli_common::json
