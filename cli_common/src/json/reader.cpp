#include "reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#include "cli_common/ascii.hpp"
#include "cli_common/json/utf8.hpp"
#include "cli_common/json/writer.hpp"
#include "string_scan.hpp"

namespace cli_common::json::detail {
namespace {

constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_list = "EOF while parsing a list";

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

// Whether a number whose conversion left the double range is too large (rather
// than too small): its first significant digit lies left of the decimal point
// once the exponent is applied.
bool overflows(std::string_view text) noexcept {
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') {
        ++i;
    }
    long magnitude = 0; // position of the first significant digit relative to the point
    bool found = false;
    long integer_digits = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        if (!found && text[i] != '0') {
            found = true;
            integer_digits = 0;
        }
        if (found) {
            ++integer_digits;
        }
    }
    if (found) {
        magnitude = integer_digits;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        long position = 0;
        for (; i < text.size() && is_digit(text[i]); ++i) {
            if (!found && text[i] != '0') {
                found = true;
                magnitude = -position;
            }
            ++position;
        }
    }
    long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            negative = text[i] == '-';
            ++i;
        }
        for (; i < text.size() && is_digit(text[i]); ++i) {
            exponent = std::min(exponent * 10 + (text[i] - '0'), 1'000'000L);
        }
        if (negative) {
            exponent = -exponent;
        }
    }
    return found && magnitude + exponent > 0;
}

// The value of decimal digits, or nothing beyond 2^64-1.
std::optional<std::uint64_t> integer_value(std::string_view digits) noexcept {
    std::uint64_t value = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (result.ec != std::errc()) {
        return std::nullopt;
    }
    return value;
}

// The value of a number whose grammar has been checked; false when it lies
// beyond the range of a double.
bool convert_number(std::string_view text, bool integer, Number& out) {
    const bool negative = text.front() == '-';
    const auto magnitude = integer ? integer_value(text.substr(negative ? 1 : 0)) : std::nullopt;
    constexpr auto min_magnitude = std::uint64_t{1} << 63;
    if (magnitude && !negative) {
        out.kind = Number::Kind::unsigned_integer;
        out.unsigned_value = *magnitude;
        return true;
    }
    if (magnitude && *magnitude != 0 && *magnitude <= min_magnitude) {
        out.kind = Number::Kind::negative_integer;
        out.negative_value = *magnitude == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                                         : -static_cast<std::int64_t>(*magnitude);
        return true;
    }
    // Fractions, exponents, "-0" and integers beyond the 64-bit ranges are
    // floating point.
    double value = 0.0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        if (overflows(text)) {
            return false;
        }
        value = negative ? -0.0 : 0.0;
    }
    out.kind = Number::Kind::floating;
    out.float_value = value;
    return true;
}

std::string found_number(const Number& number) {
    std::string text;
    switch (number.kind) {
    case Number::Kind::unsigned_integer:
        text = "integer `";
        write_uint(text, number.unsigned_value);
        break;
    case Number::Kind::negative_integer:
        text = "integer `";
        write_int(text, number.negative_value);
        break;
    case Number::Kind::floating:
        text = "floating point `";
        write_plain_double(text, number.float_value);
        break;
    }
    text.push_back('`');
    return text;
}

} // namespace

// ---------------------------------------------------------------- errors

bool Reader::fail_at(const char* position, std::string_view message, Category category) {
    error_.category = category;
    error_.message.assign(message);
    error_.path.reset();
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* p = begin_; p != position; ++p) {
        if (*p == '\n') {
            ++line;
            line_start = p + 1;
        }
    }
    error_.line = line;
    error_.column = static_cast<std::size_t>(position - line_start);
    pending_ = false;
    return false;
}

bool Reader::fail_next(std::string_view message, Category category) {
    return fail_at(cur_ == end_ ? end_ : cur_ + 1, message, category);
}

bool Reader::fail_here(std::string_view message, Category category) {
    return fail_at(cur_, message, category);
}

bool Reader::fail_data(std::string message) {
    error_.category = Category::data;
    error_.message = std::move(message);
    error_.path.reset();
    error_.line = 0;
    error_.column = 0;
    pending_ = true;
    return false;
}

void Reader::fix_position() {
    if (pending_) {
        std::string message = std::move(error_.message);
        std::optional<std::string> path = std::move(error_.path);
        fail_at(cur_, {}, Category::data);
        error_.message = std::move(message);
        error_.path = std::move(path);
    }
}

Error Reader::take_error() noexcept {
    fix_position();
    return std::move(error_);
}

bool Reader::fail_invalid_type(std::string_view expecting) {
    std::string found;
    switch (peek()) {
    case end_of_input:
        return fail_next(eof_value, Category::eof);
    case 'n':
        bump();
        if (!parse_ident("ull")) {
            return false;
        }
        found = "null";
        break;
    case 't':
        bump();
        if (!parse_ident("rue")) {
            return false;
        }
        found = "boolean `true`";
        break;
    case 'f':
        bump();
        if (!parse_ident("alse")) {
            return false;
        }
        found = "boolean `false`";
        break;
    case '"': {
        bump();
        std::string_view text;
        if (!parse_string(text, true)) {
            return false;
        }
        found = "string ";
        write_debug_quoted(found, text);
        break;
    }
    case '[':
        found = "sequence";
        break;
    case '{':
        found = "map";
        break;
    default:
        if (*cur_ == '-' || is_digit(*cur_)) {
            Number number;
            if (!parse_number(number)) {
                return false;
            }
            found = found_number(number);
            break;
        }
        return fail_next("expected value");
    }
    std::string message = "invalid type: ";
    message.append(found).append(", expected ").append(expecting);
    return fail_here(message, Category::data);
}

bool Reader::fail_number(const Number& number, bool as_value, std::string_view expecting) {
    std::string message = as_value ? "invalid value: " : "invalid type: ";
    message.append(found_number(number)).append(", expected ").append(expecting);
    return fail_here(message, Category::data);
}

// Segments are joined by "." before a name and by nothing before an index; a
// name may be empty, so what the path starts with is kept rather than read
// back from its text.
void Reader::prefix_path(std::string_view name) {
    std::optional<std::string>& path = error_.path;
    if (!path) {
        path.emplace(name);
    } else {
        if (!path_starts_with_index_) {
            path->insert(0, 1, '.');
        }
        path->insert(0, name);
    }
    path_starts_with_index_ = false;
}

void Reader::prefix_index(std::size_t index) {
    std::string segment = "[";
    segment.append(std::to_string(index)).push_back(']');
    std::optional<std::string>& path = error_.path;
    if (!path) {
        path.emplace(std::move(segment));
    } else {
        if (!path_starts_with_index_) {
            segment.push_back('.');
        }
        path->insert(0, segment);
    }
    path_starts_with_index_ = true;
}

// ---------------------------------------------------------------- lexing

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

void Reader::skip_digits() noexcept {
    while (cur_ != end_ && is_digit(*cur_)) {
        ++cur_;
    }
}

bool Reader::scan_number(NumberText& out) {
    const char* const start = cur_;
    if (*cur_ == '-') {
        ++cur_;
    }
    if (cur_ == end_) {
        return fail_here(eof_value, Category::eof);
    }
    if (*cur_ == '0') {
        ++cur_;
        if (cur_ != end_ && is_digit(*cur_)) {
            return fail_next("invalid number");
        }
    } else if (is_digit(*cur_)) {
        skip_digits();
    } else {
        ++cur_;
        return fail_here("invalid number");
    }
    out.integer = true;
    if (cur_ != end_ && *cur_ == '.') {
        ++cur_;
        out.integer = false;
        if (cur_ == end_) {
            return fail_here(eof_value, Category::eof);
        }
        if (!is_digit(*cur_)) {
            return fail_next("invalid number");
        }
        skip_digits();
    }
    if (cur_ != end_ && (*cur_ == 'e' || *cur_ == 'E')) {
        ++cur_;
        out.integer = false;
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
        skip_digits();
    }
    out.text = std::string_view(start, static_cast<std::size_t>(cur_ - start));
    return true;
}

bool Reader::parse_number(Number& out) {
    NumberText number;
    if (!scan_number(number)) {
        return false;
    }
    if (!convert_number(number.text, number.integer, out)) {
        return fail_here("number out of range");
    }
    return true;
}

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
        // A leading surrogate must be followed by the escape of a trailing one.
        for (const char expected : {'\\', 'u'}) {
            if (cur_ == end_) {
                return fail_here(eof_string, Category::eof);
            }
            if (*cur_ != expected) {
                return fail_next("unexpected end of hex escape");
            }
            ++cur_;
        }
        std::uint16_t second = 0;
        if (!parse_hex4(second)) {
            return false;
        }
        if (second < 0xDC00 || second > 0xDFFF) {
            return fail_here("lone leading surrogate in hex escape");
        }
        code = 0x10000 + ((static_cast<std::uint32_t>(first) - 0xD800) << 10) +
               (static_cast<std::uint32_t>(second) - 0xDC00);
    }
    append_utf8(out, code);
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
            if (*cur_ == '"') {
                ++cur_;
                break;
            }
            if (*cur_ == '\\') {
                ++cur_;
                if (!parse_escape(scratch_)) {
                    return false;
                }
            } else {
                ++cur_;
                return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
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

// ---------------------------------------------------------------- scalars

bool Reader::read_string_view(std::string_view& out, std::string_view expecting) {
    const int c = peek();
    if (c == '"') {
        bump();
        return parse_string(out, true);
    }
    if (c == end_of_input) {
        return fail_next(eof_value, Category::eof);
    }
    return fail_invalid_type(expecting);
}

bool Reader::read_string(std::string& out, std::string_view expecting) {
    std::string_view text;
    if (!read_string_view(text, expecting)) {
        return false;
    }
    if (text.data() == scratch_.data()) {
        out.swap(scratch_); // decoded escapes: take the buffer instead of copying it
    } else {
        out.assign(text);
    }
    return true;
}

bool Reader::read_optional_string(std::optional<std::string>& out) {
    if (peek() == 'n') {
        bump();
        if (!parse_ident("ull")) {
            return false;
        }
        out.reset();
        return true;
    }
    if (!out) {
        out.emplace();
    }
    return read_string(*out);
}

bool Reader::read_bool(bool& out) {
    switch (peek()) {
    case 't':
        bump();
        out = true;
        return parse_ident("rue");
    case 'f':
        bump();
        out = false;
        return parse_ident("alse");
    case end_of_input:
        return fail_next(eof_value, Category::eof);
    default:
        return fail_invalid_type("a boolean");
    }
}

bool Reader::read_number(Number& out, std::string_view expecting) {
    const int c = peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
        return parse_number(out);
    }
    if (c == end_of_input) {
        return fail_next(eof_value, Category::eof);
    }
    return fail_invalid_type(expecting);
}

namespace {

template <class U> bool read_unsigned(Reader& reader, U& out, std::string_view expecting) {
    Number number;
    if (!reader.read_number(number, expecting)) {
        return false;
    }
    switch (number.kind) {
    case Number::Kind::unsigned_integer:
        if (number.unsigned_value > std::numeric_limits<U>::max()) {
            return reader.fail_number(number, true, expecting);
        }
        out = static_cast<U>(number.unsigned_value);
        return true;
    case Number::Kind::negative_integer:
        return reader.fail_number(number, true, expecting);
    case Number::Kind::floating:
        break;
    }
    return reader.fail_number(number, false, expecting);
}

} // namespace

bool Reader::read_u8(std::uint8_t& out) {
    return read_unsigned(*this, out, "u8");
}
bool Reader::read_u32(std::uint32_t& out) {
    return read_unsigned(*this, out, "u32");
}
bool Reader::read_u64(std::uint64_t& out) {
    return read_unsigned(*this, out, "u64");
}

bool Reader::read_unit() {
    switch (peek()) {
    case 'n':
        bump();
        return parse_ident("ull");
    case end_of_input:
        return fail_next(eof_value, Category::eof);
    default:
        return fail_invalid_type("unit");
    }
}

bool Reader::skip_value() {
    const int c = peek();
    switch (c) {
    case end_of_input:
        return fail_next(eof_value, Category::eof);
    case 'n':
        bump();
        return parse_ident("ull");
    case 't':
        bump();
        return parse_ident("rue");
    case 'f':
        bump();
        return parse_ident("alse");
    case '"':
        bump();
        return skip_string();
    case '[': {
        if (!enter()) {
            return false;
        }
        bool first = true;
        bool more = false;
        for (;;) {
            if (!next_element(first, more)) {
                return false;
            }
            if (!more) {
                break;
            }
            if (!skip_value()) {
                return false;
            }
        }
        bump(); // the ']' next_element saw
        leave();
        return true;
    }
    case '{': {
        if (!enter()) {
            return false;
        }
        bool first = true;
        bool more = false;
        for (;;) {
            if (!next_member(first, more, nullptr)) {
                return false;
            }
            if (!more) {
                break;
            }
            if (!read_colon() || !skip_value()) {
                return false;
            }
        }
        bump(); // the '}' next_member saw
        leave();
        return true;
    }
    default:
        if (c == '-' || (c >= '0' && c <= '9')) {
            NumberText unused;
            return scan_number(unused);
        }
        return fail_next("expected value");
    }
}

// ---------------------------------------------------------------- containers

bool Reader::enter() {
    if (--depth_left_ == 0) {
        return fail_next("recursion limit exceeded");
    }
    ++cur_;
    return true;
}

bool Reader::next_member(bool& first, bool& more, std::string_view* key) {
    int c = peek();
    if (c == end_of_input) {
        return fail_next(eof_object, Category::eof);
    }
    if (c == '}') {
        more = false;
        return true;
    }
    if (first) {
        first = false;
        if (c != '"') {
            return fail_next("key must be a string");
        }
    } else if (c == ',') {
        bump();
        c = peek();
        if (c == '}') {
            return fail_next("trailing comma");
        }
        if (c == end_of_input) {
            return fail_next(eof_value, Category::eof);
        }
        if (c != '"') {
            return fail_next("key must be a string");
        }
    } else {
        return fail_next("expected `,` or `}`");
    }
    more = true;
    bump();
    if (key == nullptr) {
        return skip_string();
    }
    return parse_string(*key, true);
}

bool Reader::next_key(bool& first, bool& more, std::string_view& key) {
    return next_member(first, more, &key);
}

bool Reader::read_colon() {
    const int c = peek();
    if (c == ':') {
        bump();
        return true;
    }
    if (c == end_of_input) {
        return fail_next(eof_object, Category::eof);
    }
    return fail_next("expected `:`");
}

bool Reader::next_element(bool& first, bool& more) {
    int c = peek();
    if (c == ']') {
        more = false;
        return true;
    }
    if (c == ',' && !first) {
        bump();
        c = peek();
        if (c == ']') {
            return fail_next("trailing comma");
        }
        if (c == end_of_input) {
            return fail_next(eof_value, Category::eof);
        }
        more = true;
        return true;
    }
    if (c == end_of_input) {
        return fail_next(eof_list, Category::eof);
    }
    if (first) {
        first = false;
        more = true;
        return true;
    }
    return fail_next("expected `,` or `]`");
}

bool Reader::close_record_array() {
    int c = peek();
    if (c == ']') {
        bump();
        return true;
    }
    if (c == ',') {
        bump();
        c = peek();
        return fail_next(c == ']' ? "trailing comma" : "trailing characters");
    }
    if (c == end_of_input) {
        return fail_next(eof_list, Category::eof);
    }
    return fail_next("trailing characters");
}

bool Reader::close_after_error(char close) {
    if (pending_) {
        if (peek() == static_cast<unsigned char>(close)) {
            bump();
        }
        fix_position();
    }
    return false;
}

bool Reader::finish() {
    if (peek() == end_of_input) {
        return true;
    }
    return fail_next("trailing characters");
}

} // namespace cli_common::json::detail
