#pragma once
// A JSON decoding error: what went wrong, where in the input, and in which
// field of the record being decoded.

#include <cstddef>
#include <optional>
#include <string>

namespace cli_common::json {

enum class Category {
    syntax, // the input is not well-formed JSON (or has trailing data)
    eof,    // the input ended early
    data,   // well-formed JSON that does not fit the record
};

struct Error {
    Category category = Category::syntax;
    // The field path ("name", "[2]", "a.b", and "" for a member whose name is
    // empty); absent when the error concerns the document as a whole.
    std::optional<std::string> path;
    std::string message;    // e.g. "missing field `role`"
    std::size_t line = 0;   // counted from 1
    std::size_t column = 0; // bytes of that line consumed when the error was found

    [[nodiscard]] bool is_data() const noexcept { return category == Category::data; }
    // "message at line L column C"
    [[nodiscard]] std::string to_string() const;
    // "path: message at line L column C", or to_string() without a path
    [[nodiscard]] std::string detail() const;
};

} // namespace cli_common::json
