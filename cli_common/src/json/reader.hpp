#pragma once
// A streaming, typed, single-pass JSON reader, private to the library: its
// users outside it read whole documents through the models' from_json entry
// points. Records are decoded straight from the bytes, so the first problem in
// reading order is the one reported, with its position and the path of the
// value being decoded.
//
// Every operation returns true on success. On failure it returns false and the
// reader holds the error (error()/take_error()); the caller stops and returns
// false too, prefixing the field it was decoding (prefix_path/prefix_index).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "cli_common/json/error.hpp"

namespace cli_common::json::detail {

// The messages of input that ends early, by what it ends in.
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_list = "EOF while parsing a list";

// A JSON number as read: non-negative integers up to 2^64-1, negative ones down
// to -2^63, and everything else (fractions, exponents, larger magnitudes, -0)
// as a double.
struct Number {
    enum class Kind : std::uint8_t { unsigned_integer, negative_integer, floating };
    Kind kind = Kind::unsigned_integer;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value = 0;
    double float_value = 0.0;
};

// What the scan of a number learns (lexer.cpp).
struct NumberShape;

class Reader {
public:
    static constexpr int end_of_input = -1;
    // Containers that may be open at once, skipped values included; the one
    // that would reach this many is refused.
    static constexpr int nesting_limit = 128;

    explicit Reader(std::string_view input) noexcept
        : begin_(input.data()), cur_(input.data()), end_(input.data() + input.size()) {}

    // ---- Cursor
    // The next byte after white space (which is consumed), or end_of_input.
    int peek() noexcept {
        skip_white_space();
        return cur_ == end_ ? end_of_input : static_cast<unsigned char>(*cur_);
    }
    void bump() noexcept { ++cur_; }

    // ---- Errors. Each records the error and returns false.
    // Syntax error that counts the byte under the cursor (at the end: the end).
    bool fail_next(std::string_view message, Category category = Category::syntax);
    // Error at the cursor, nothing more counted.
    bool fail_here(std::string_view message, Category category = Category::syntax);
    // Data error about a record as a whole (missing/duplicate field, invalid
    // length, a domain message). Its position is fixed when the enclosing
    // container is left (see close_after_error).
    bool fail_data(std::string message);
    // "invalid type: {found}, expected {expecting}": consumes a scalar first
    // (reporting after it), but not an array or object (reporting before it).
    bool fail_invalid_type(std::string_view expecting);
    // "invalid type/value: {found}, expected {expecting}" for a number already read.
    bool fail_number(const Number& number, bool as_value, std::string_view expecting);

    void prefix_path(std::string_view name);
    void prefix_index(std::size_t index);
    [[nodiscard]] const Error& error() const noexcept { return error_; }
    // The error, its position fixed where the reader stopped if it was pending.
    [[nodiscard]] Error take_error() noexcept;
    // Gives a pending (not yet positioned) error the current position.
    void fix_position();

    // ---- Scalars. Each skips white space first.
    // A JSON string, escapes decoded, UTF-8 checked; else invalid type.
    bool read_string(std::string& out, std::string_view expecting = "a string");
    // The same, as a view into the input or into the reader's scratch buffer
    // (valid until the next read of a string).
    bool read_string_view(std::string_view& out, std::string_view expecting = "a string");
    // null gives absent.
    bool read_optional_string(std::optional<std::string>& out);
    bool read_bool(bool& out);
    bool read_u8(std::uint8_t& out);
    bool read_u32(std::uint32_t& out);
    bool read_u64(std::uint64_t& out);
    // A JSON number of any kind; else invalid type.
    bool read_number(Number& out, std::string_view expecting);
    // null, for unit values; else "invalid type: ..., expected unit".
    bool read_unit();
    // Any value, checking its syntax and the nesting limit; strings are not
    // checked for UTF-8.
    bool skip_value();

    // ---- Containers
    // Consumes the '{' or '[' under the cursor, counting one nesting level.
    bool enter();
    void leave() noexcept { ++depth_left_; }
    // Object members: call with first=true initially. Sets `more`; when true,
    // `key` is the decoded key (a view valid until the next string read).
    bool next_key(bool& first, bool& more, std::string_view& key);
    bool read_colon();
    // Array elements: call with first=true initially.
    bool next_element(bool& first, bool& more);
    // After a successful object read: consumes the '}' that next_key saw.
    void close_object() noexcept {
        skip_white_space();
        ++cur_;
    }
    // After the fields of an array-form record: the array must close here.
    bool close_record_array();
    // After a failure inside a container: skips white space, consumes `close`
    // if it is next, then fixes a pending error there. Returns false.
    bool close_after_error(char close);
    // After the whole document: only white space may follow.
    bool finish();

private:
    void skip_white_space() noexcept {
        while (cur_ != end_ && (*cur_ == ' ' || *cur_ == '\n' || *cur_ == '\t' || *cur_ == '\r')) {
            ++cur_;
        }
    }
    bool fail_at(const char* position, std::string_view message, Category category);
    // next_key, or with key == nullptr the same without decoding the key.
    bool next_member(bool& first, bool& more, std::string_view* key);

    // ---- Lexing (lexer.cpp): one token, whose first byte the caller has
    // seen; a literal or a string after that byte, a number from it on.
    static constexpr bool starts_number(int c) noexcept { return c == '-' || (c >= '0' && c <= '9'); }
    // The rest of true, false or null.
    bool parse_ident(std::string_view rest);
    bool scan_number(NumberShape& shape);
    bool scan_integer_part(NumberShape& shape);
    bool scan_fraction(NumberShape& shape);
    bool scan_exponent(NumberShape& shape);
    bool parse_number(Number& out);
    // A number's grammar only: its value, even out of range, is not needed.
    bool skip_number();
    bool parse_string(std::string_view& out, bool validate_utf8);
    bool skip_string();
    bool escape_letter(char& meaning);
    bool parse_escape(std::string& out);
    bool parse_trailing_surrogate(std::uint16_t& out);
    bool parse_hex4(std::uint16_t& out);

    const char* begin_;
    const char* cur_;
    const char* end_;
    int depth_left_ = nesting_limit;
    bool pending_ = false;                // error_ awaits its position
    bool path_starts_with_index_ = false; // of error_.path, when it has one
    Error error_;
    std::string scratch_;
};

// Reads a whole document as one T with `read(reader, value)`; only white space
// may follow the value.
template <class T, class Read> tl::expected<T, Error> read_document(std::string_view document, Read&& read) {
    Reader reader(document);
    T value{};
    if (!read(reader, value) || !reader.finish()) {
        return tl::unexpected(reader.take_error());
    }
    return value;
}

// The same for a type with a read_json(reader, value) overload.
template <class T> tl::expected<T, Error> read_document(std::string_view document) {
    return read_document<T>(document, [](Reader& reader, T& value) { return read_json(reader, value); });
}

} // namespace cli_common::json::detail
