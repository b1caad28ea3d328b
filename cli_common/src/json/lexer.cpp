// The reader's lexing: the literals, numbers and strings that start at its
// cursor. Each is read in one pass over its bytes; a number is decided (an
// integer of 64 bits, a double, or out of range) from what that pass learnt.

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

#include "cli_common/ascii.hpp"
#include "cli_common/json/utf8.hpp"
#include "reader.hpp"
#include "string_scan.hpp"

namespace cli_common::json::detail {
namespace {

// What a backslash and the letter after it stand for: the byte of a one-letter
// escape, hex_escape for \uXXXX, bad_escape for any other letter.
constexpr char bad_escape = 0;
constexpr char hex_escape = 'u';
constexpr std::array<char, 256> escapes = [] {
    std::array<char, 256> table{};
    for (const auto escape : short_escapes) {
        table[static_cast<unsigned char>(escape.letter)] = escape.byte;
    }
    table['u'] = hex_escape;
    return table;
}();

constexpr bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

} // namespace

// ---------------------------------------------------------------- literals

bool Reader::parse_ident(std::string_view rest) {
    for (const char expected : rest) {
        if (cur_ == end_) {
            return fail_here(eof_value, Category::eof);
        }
        if (*cur_ != expected) {
            ++cur_;
            return fail_here("expected ident");
        }
        ++cur_;
    }
    return true;
}

// ---------------------------------------------------------------- numbers

// What the scan of a number learns, enough to decide it without reading its
// digits again.
struct NumberShape {
    // Exponents beyond this say no more than it does about the range of a double.
    static constexpr long exponent_limit = 1'000'000;

    std::string_view text;
    bool negative = false;
    bool integer = true;        // no fraction and no exponent
    bool fits = true;           // the integer digits' value fits 64 bits...
    std::uint64_t value = 0;    // ...and is this
    bool zero = true;           // no digit but 0
    long first_significant = 0; // the first digit other than 0: its place left of the point
                                // (1 for the ones), or at or right of it (0 for tenths, -1...)
    long exponent = 0;          // up to plus or minus exponent_limit
};

namespace {

// The number as an integer of 64 bits, when it is one: no fraction and no
// exponent, from -2^63 to 2^64-1 ("-0" is floating point).
bool as_integer(const NumberShape& shape, Number& out) noexcept {
    constexpr auto min_magnitude = std::uint64_t{1} << 63;
    if (!shape.integer || !shape.fits) {
        return false;
    }
    if (!shape.negative) {
        out.kind = Number::Kind::unsigned_integer;
        out.unsigned_value = shape.value;
        return true;
    }
    if (shape.value == 0 || shape.value > min_magnitude) {
        return false;
    }
    out.kind = Number::Kind::negative_integer;
    out.negative_value = shape.value == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                                      : -static_cast<std::int64_t>(shape.value);
    return true;
}

} // namespace

bool Reader::scan_number(NumberShape& shape) {
    const char* const start = cur_;
    if (*cur_ == '-') {
        shape.negative = true;
        ++cur_;
    }
    if (!scan_integer_part(shape)) {
        return false;
    }
    if (cur_ != end_ && *cur_ == '.' && !scan_fraction(shape)) {
        return false;
    }
    if (cur_ != end_ && (*cur_ == 'e' || *cur_ == 'E') && !scan_exponent(shape)) {
        return false;
    }
    shape.text = std::string_view(start, static_cast<std::size_t>(cur_ - start));
    return true;
}

// "0", or a digit 1 to 9 and any digits after it.
bool Reader::scan_integer_part(NumberShape& shape) {
    if (cur_ == end_) {
        return fail_here(eof_value, Category::eof);
    }
    if (*cur_ == '0') {
        ++cur_;
        if (cur_ != end_ && is_digit(*cur_)) {
            return fail_next("invalid number");
        }
        return true;
    }
    if (!is_digit(*cur_)) {
        ++cur_;
        return fail_here("invalid number");
    }
    // Nineteen digits always fit 64 bits, a twentieth may, more never do.
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    long count = 0;
    std::uint64_t value = 0;
    bool fits = true;
    for (; cur_ != end_ && is_digit(*cur_); ++cur_) {
        const auto digit = static_cast<std::uint64_t>(*cur_ - '0');
        if (++count >= 20) {
            fits = fits && count == 20 && value <= (max - digit) / 10;
        }
        value = value * 10 + digit;
    }
    shape.zero = false;
    shape.first_significant = count;
    shape.fits = fits;
    shape.value = value;
    return true;
}

// A point and one or more digits.
bool Reader::scan_fraction(NumberShape& shape) {
    ++cur_;
    shape.integer = false;
    if (cur_ == end_) {
        return fail_here(eof_value, Category::eof);
    }
    if (!is_digit(*cur_)) {
        return fail_next("invalid number");
    }
    for (long place = 0; cur_ != end_ && is_digit(*cur_); ++cur_, --place) {
        if (shape.zero && *cur_ != '0') {
            shape.zero = false;
            shape.first_significant = place;
        }
    }
    return true;
}

// An 'e' or 'E', an optional sign and one or more digits.
bool Reader::scan_exponent(NumberShape& shape) {
    ++cur_;
    shape.integer = false;
    const bool negative = cur_ != end_ && *cur_ == '-';
    if (cur_ != end_ && (*cur_ == '+' || *cur_ == '-')) {
        ++cur_;
    }
    if (cur_ == end_) {
        return fail_here(eof_value, Category::eof);
    }
    if (!is_digit(*cur_)) {
        ++cur_;
        return fail_here("invalid number");
    }
    for (; cur_ != end_ && is_digit(*cur_); ++cur_) {
        shape.exponent = std::min(shape.exponent * 10 + (*cur_ - '0'), NumberShape::exponent_limit);
    }
    if (negative) {
        shape.exponent = -shape.exponent;
    }
    return true;
}

bool Reader::skip_number() {
    NumberShape unused;
    return scan_number(unused);
}

bool Reader::parse_number(Number& out) {
    NumberShape shape;
    if (!scan_number(shape)) {
        return false;
    }
    if (as_integer(shape, out)) {
        return true;
    }
    // Fractions, exponents, "-0" and integers beyond the 64-bit ranges are
    // floating point. Beyond the range of a double, a number too large is an
    // error and one too small is zero.
    double value = 0.0;
    const auto result = std::from_chars(shape.text.data(), shape.text.data() + shape.text.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        if (!shape.zero && shape.first_significant + shape.exponent > 0) {
            return fail_here("number out of range");
        }
        value = shape.negative ? -0.0 : 0.0;
    }
    out.kind = Number::Kind::floating;
    out.float_value = value;
    return true;
}

// ---------------------------------------------------------------- strings

bool Reader::parse_hex4(std::uint16_t& out) {
    if (end_ - cur_ < 4) {
        cur_ = end_;
        return fail_here(eof_string, Category::eof);
    }
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = ascii::hex_value(*cur_);
        ++cur_;
        if (digit < 0) {
            return fail_here("invalid escape");
        }
        value = (value << 4) | static_cast<unsigned>(digit);
    }
    out = static_cast<std::uint16_t>(value);
    return true;
}

bool Reader::escape_letter(char& meaning) {
    if (cur_ == end_) {
        return fail_here(eof_string, Category::eof);
    }
    meaning = escapes[static_cast<unsigned char>(*cur_++)];
    if (meaning == bad_escape) {
        return fail_here("invalid escape");
    }
    return true;
}

bool Reader::parse_escape(std::string& out) {
    char meaning = 0;
    if (!escape_letter(meaning)) {
        return false;
    }
    if (meaning != hex_escape) {
        out.push_back(meaning);
        return true;
    }
    std::uint16_t first = 0;
    if (!parse_hex4(first)) {
        return false;
    }
    if (first >= 0xDC00 && first <= 0xDFFF) {
        return fail_here("lone leading surrogate in hex escape");
    }
    std::uint32_t code = first;
    if (first >= 0xD800 && first <= 0xDBFF) {
        std::uint16_t second = 0;
        if (!parse_trailing_surrogate(second)) {
            return false;
        }
        code = 0x10000 + ((static_cast<std::uint32_t>(first) - 0xD800) << 10) +
               (static_cast<std::uint32_t>(second) - 0xDC00);
    }
    append_utf8(out, code);
    return true;
}

// A leading surrogate must be followed by the escape of a trailing one.
bool Reader::parse_trailing_surrogate(std::uint16_t& out) {
    for (const char expected : {'\\', 'u'}) {
        if (cur_ == end_) {
            return fail_here(eof_string, Category::eof);
        }
        if (*cur_ != expected) {
            return fail_next("unexpected end of hex escape");
        }
        ++cur_;
    }
    if (!parse_hex4(out)) {
        return false;
    }
    if (out < 0xDC00 || out > 0xDFFF) {
        return fail_here("lone leading surrogate in hex escape");
    }
    return true;
}

bool Reader::parse_string(std::string_view& out, bool validate_utf8) {
    const char* const start = cur_;
    std::uint64_t seen = 0;
    cur_ = find_special(cur_, end_, seen);
    if (cur_ == end_) {
        return fail_here(eof_string, Category::eof);
    }
    if (*cur_ == '"') {
        out = std::string_view(start, static_cast<std::size_t>(cur_ - start));
        ++cur_;
    } else {
        // Escapes: decode into the scratch buffer.
        scratch_.assign(start, cur_);
        for (;;) {
            const char c = *cur_++;
            if (c == '"') {
                break;
            }
            if (c != '\\') {
                return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (!parse_escape(scratch_)) {
                return false;
            }
            const char* const run = cur_;
            cur_ = find_special(cur_, end_, seen);
            if (cur_ == end_) {
                return fail_here(eof_string, Category::eof);
            }
            scratch_.append(run, cur_);
        }
        out = scratch_;
    }
    // Escapes only ever add valid UTF-8, so the raw bytes decide.
    if (validate_utf8 && (seen & 0x8080808080808080ULL) != 0 && !valid_utf8(out)) {
        return fail_here("invalid unicode code point");
    }
    return true;
}

bool Reader::skip_string() {
    std::uint64_t seen = 0;
    for (;;) {
        cur_ = find_special(cur_, end_, seen);
        if (cur_ == end_) {
            return fail_here(eof_string, Category::eof);
        }
        const char c = *cur_++;
        if (c == '"') {
            return true;
        }
        if (c != '\\') {
            return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
        }
        char meaning = 0;
        if (!escape_letter(meaning)) {
            return false;
        }
        // Skipped text is not decoded, so surrogate pairing is not checked.
        std::uint16_t unused = 0;
        if (meaning == hex_escape && !parse_hex4(unused)) {
            return false;
        }
    }
}

} // namespace cli_common::json::detail
