/*
 * Gives the decoders typed reads of scalars, skipping of ignored values, and a step-by-step
 * protocol for walking arrays and objects. Each read returns false on failure and leaves the
 * reason in error_. Syntax errors get a line and column counted from begin_ at once. Errors about
 * decoded content are raised by fail_data without a position, which close_after_error or
 * take_error later fills in from the cursor. As the failure unwinds through fields and elements,
 * callers prepend path segments, so the path is built innermost first.
 */
#include "reader.hpp"

#include <limits>
#include <optional>

#include "cli_common/json/writer.hpp"

namespace cli_common::json::detail {
namespace {

// Quotes a number by the kind the lexer chose, e.g. 300 gives integer `300` and -2 gives integer
// `-2`.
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
    // One byte past the cursor, so the column counts the byte being rejected, but never past end_.
    return fail_at(cur_ == end_ ? end_ : cur_ + 1, message, category);
}

bool Reader::fail_here(std::string_view message, Category category) {
    return fail_at(cur_, message, category);
}

bool Reader::fail_data(std::string message) {
    // There is no position yet, so line and column stay 0, and pending_ tells fix_position to take
    // them from the cursor later.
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
        // fail_at clears the message and path, so both are moved out first and put back
        // afterwards.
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
    // Reads the unexpected value so the message can quote it, as in invalid type: boolean `true`,
    // expected u8, with the position after it. Arrays and objects are only named, not consumed. If
    // the value itself is malformed, that syntax error is reported instead.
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
        if (starts_number(*cur_)) {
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
    // as_value separates a number of the right kind but out of range (invalid value) from one of
    // the wrong kind (invalid type).
    std::string message = as_value ? "invalid value: " : "invalid type: ";
    message.append(found_number(number)).append(", expected ").append(expecting);
    return fail_here(message, Category::data);
}

// Segments are joined by "." before a name and by nothing before an index; a
// name may be empty, so what the path starts with is kept rather than read
// back from its text.
void Reader::prefix_path(std::string_view name) {
    // For a failure at field role in element 2 of tasks, the path grows from role to [2].role and
    // then to tasks[2].role. A dot joins a name to whatever follows, while an index joins a
    // following index directly, as in [1][0].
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

// ---------------------------------------------------------------- scalars

bool Reader::read_string_view(std::string_view& out, std::string_view expecting) {
    // The view points into the input when the string has no escapes and into scratch_ otherwise,
    // so it holds only until the next string is read.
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
    // The swap leaves out's old buffer in scratch_, which the next escaped string overwrites with
    // assign.
    if (text.data() == scratch_.data()) {
        out.swap(scratch_); // decoded escapes: take the buffer instead of copying it
    } else {
        out.assign(text);
    }
    return true;
}

bool Reader::read_optional_string(std::optional<std::string>& out) {
    // Only null clears the value. Anything else must be a string, which is read into the existing
    // string so that its storage is reused.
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
        // out is set before the rest of the literal is checked, so after a failure it may already
        // hold the new value.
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
    if (starts_number(c)) {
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

// Containers go through the same enter, next_element or next_member, and leave steps as typed
// reads, so depth and commas are checked the same way. Skipped strings and keys are not decoded or
// checked for UTF-8.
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
        if (starts_number(c)) {
            return skip_number();
        }
        return fail_next("expected value");
    }
}

// ---------------------------------------------------------------- containers

bool Reader::enter() {
    // The depth budget is spent before the bracket is consumed, so the failure points just past
    // the bracket that reaches the limit.
    if (--depth_left_ == 0) {
        return fail_next("recursion limit exceeded");
    }
    ++cur_;
    return true;
}

// Start with first true and call this before each member. It stops with more false and the closing
// brace left for the caller. With more true, the key has been read (decoded into key, or skipped
// when key is null) and a colon must come next. {,} fails with key must be a string, and a comma
// before the brace fails as a trailing comma.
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

// Same protocol for arrays, but no element is consumed: with more true the cursor sits at the next
// value. Before the first element a comma is not taken as a separator, so in [,1] the element's
// reader sees it.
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

// Ends an array of a fixed count of elements. Once those are read, only ] may follow, so an extra
// element fails as trailing characters and a comma then ] fails as a trailing comma.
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

// A pending content error is positioned after the container's closing byte when that byte comes
// next. Syntax errors already carry a position and are left alone. The result is always false, so
// callers can return it directly.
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
    // Once the top-level value is read, anything but the end of input is rejected as trailing
    // characters.
    if (peek() == end_of_input) {
        return true;
    }
    return fail_next("trailing characters");
}

} // namespace cli_common::json::detail
