/*
 * Builds the error texts the record reader reports: invalid-length, missing-field and
 * duplicate-field messages, the last two quoting the field name in backticks.
 */
#include "record.hpp"

namespace cli_common::json::detail {

std::string length_expectation(std::string_view expecting, std::size_t count) {
    std::string text(expecting);
    // Singular only for exactly one: count 1 gives "struct X with 1 element", while count 0 or 2
    // gives "elements".
    text.append(" with ").append(std::to_string(count)).append(count == 1 ? " element" : " elements");
    return text;
}

std::string invalid_length(std::size_t given, std::string_view expecting, std::size_t count) {
    std::string text = "invalid length ";
    text.append(std::to_string(given)).append(", expected ").append(length_expectation(expecting, count));
    return text;
}

std::string missing_field(std::string_view name) {
    std::string text = "missing field `";
    text.append(name).push_back('`');
    return text;
}

std::string duplicate_field(std::string_view name) {
    std::string text = "duplicate field `";
    text.append(name).push_back('`');
    return text;
}

} // namespace cli_common::json::detail
