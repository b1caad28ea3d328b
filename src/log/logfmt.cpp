#include "log/logfmt.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <cli_common/ascii.hpp>
#include <cli_common/json/utf8.hpp>

#include "log/timestamp.hpp"

namespace quorix::log {
namespace {

using cli_common::ascii::lower_hex_digits;
using cli_common::json::utf8_character_length;

// Bytes that may stand unquoted: printable ASCII except the space and the three characters that
// logfmt gives meaning to.
bool bare(unsigned char byte) noexcept {
    return byte > ' ' && byte < 0x7f && byte != '"' && byte != '=' && byte != '\\';
}

// Code points that are not control bytes yet change how a line reads: C1
// controls (some terminals act on them), the line and paragraph separators,
// and the bidirectional marks, embeddings, overrides and isolates.
bool hidden(char32_t code) noexcept {
    return (code >= 0x80 && code <= 0x9f) || code == 0x061c || code == 0x200e || code == 0x200f ||
           (code >= 0x2028 && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
}

// The code point of a well-formed UTF-8 character of `length` bytes.
char32_t decode(std::string_view character) noexcept {
    const auto lead = static_cast<unsigned char>(character[0]);
    // The lead byte keeps 7, 5, 4 or 3 payload bits by length. For example U+200E is E2 80 8E: E2
    // & 0x0f gives 0x2, then (0x2 << 6) | 0x00 gives 0x80, then (0x80 << 6) | 0x0e gives 0x200e.
    char32_t code = character.size() == 1   ? lead
                    : character.size() == 2 ? lead & 0x1fu
                    : character.size() == 3 ? lead & 0x0fu
                                            : lead & 0x07u;
    for (std::size_t i = 1; i < character.size(); ++i) {
        code = (code << 6) | (static_cast<unsigned char>(character[i]) & 0x3fu);
    }
    return code;
}

void append_byte_escape(std::string& out, unsigned char byte) {
    out += "\\x";
    out += lower_hex_digits[byte >> 4];
    out += lower_hex_digits[byte & 0xf];
}

void append_code_escape(std::string& out, char32_t code) {
    out += "\\u";
    // Four hex digits suffice, since hidden accepts only code points below 0x10000.
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += lower_hex_digits[(code >> shift) & 0xf];
    }
}

void append_quoted(std::string& out, std::string_view value) {
    out += '"';
    std::size_t i = 0;
    while (i < value.size()) {
        const auto byte = static_cast<unsigned char>(value[i]);
        if (byte < 0x80) {
            switch (byte) {
            case '"':
            case '\\':
                out += '\\';
                out += static_cast<char>(byte);
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < ' ' || byte == 0x7f) {
                    append_byte_escape(out, byte);
                } else {
                    out += static_cast<char>(byte);
                }
            }
            ++i;
            continue;
        }
        // A length of 0 is taken as a malformed sequence: only this lead byte is escaped as \xHH,
        // and the scan resumes at the next byte, which is judged afresh.
        const std::size_t length = utf8_character_length(value.substr(i));
        if (length == 0) {
            append_byte_escape(out, byte);
            ++i;
            continue;
        }
        const std::string_view character = value.substr(i, length);
        // A well-formed character is copied whole unless it is one of the hidden code points.
        if (const char32_t code = decode(character); hidden(code)) {
            append_code_escape(out, code);
        } else {
            out += character;
        }
        i += length;
    }
    out += '"';
}

} // namespace

void append_value(std::string& out, std::string_view value) {
    // The empty check is needed because all_of holds for an empty range; without it the empty
    // value would be written as nothing instead of "".
    if (!value.empty() &&
        std::all_of(value.begin(), value.end(), [](char c) { return bare(static_cast<unsigned char>(c)); })) {
        out += value;
        return;
    }
    append_quoted(out, value);
}

LogLine& LogLine::number(std::string_view key, std::int64_t value) {
    start(key);
    // Twenty chars hold any int64 in decimal, including the minimum (a sign and 19 digits), so
    // to_chars cannot run out of room here.
    std::array<char, 20> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    out_.append(digits.data(), written.ptr);
    return *this;
}

LogLine& LogLine::time(std::chrono::system_clock::time_point time) {
    start("time");
    append_timestamp(out_, time);
    return *this;
}

} // namespace quorix::log
