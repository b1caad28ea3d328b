/*
 * Reads the JSON forms shared by enumerations, matching names against a table whose positions are
 * the enumerator indices. read_unit_variant accepts either a bare name string, checked by
 * read_name, or a one-member object. That object is bracketed by open_variant_object and
 * close_variant_object, which struct-variant readers also call around their own field reading.
 * Failures are reported through the reader and return false.
 */
#include "enum_json.hpp"

namespace cli_common::models::detail {

// Each candidate is backtick-quoted and comma-separated; for example, name X with names A and B
// gives: unknown variant `X`, expected one of `A`, `B`.
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    std::string message = "unknown variant `";
    message.append(name).append("`, expected one of ");
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) {
            message.append(", ");
        }
        message.push_back('`');
        message.append(names[i]);
        message.push_back('`');
    }
    return message;
}

// A linear, case-sensitive search that returns the first match. names.size() is the not-found
// value that callers compare against.
std::size_t find_name(std::span<const std::string_view> names, std::string_view name) noexcept {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            return i;
        }
    }
    return names.size();
}

bool read_name(json::detail::Reader& reader, std::span<const std::string_view> names, std::size_t& index) {
    std::string_view name;
    if (!reader.read_string_view(name)) {
        return false;
    }
    index = find_name(names, name);
    if (index == names.size()) {
        return reader.fail_here(unknown_variant(name, names), json::Category::data);
    }
    return true;
}

bool open_variant_object(json::detail::Reader& reader, std::span<const std::string_view> names,
                         std::size_t& index) {
    if (!reader.enter()) {
        return false;
    }
    const int c = reader.peek();
    if (c == json::detail::Reader::end_of_input) {
        return reader.fail_next("EOF while parsing a value", json::Category::eof);
    }
    if (c != '"') {
        return reader.fail_next("key must be a string");
    }
    return read_name(reader, names, index) && reader.read_colon();
}

bool close_variant_object(json::detail::Reader& reader) {
    // Any character but '}' fails, including the ',' of a second member, so the object must hold
    // exactly one member. bump and leave undo the enter made when the object was opened.
    switch (reader.peek()) {
    case '}':
        reader.bump();
        reader.leave();
        return true;
    case json::detail::Reader::end_of_input:
        return reader.fail_here("EOF while parsing an object", json::Category::eof);
    default:
        return reader.fail_here("expected value");
    }
}

bool read_unit_variant(json::detail::Reader& reader, std::span<const std::string_view> names,
                       std::string_view mismatch, std::size_t& index) {
    switch (reader.peek()) {
    case '"':
        return read_name(reader, names, index);
    case '{': {
        if (!open_variant_object(reader, names, index)) {
            return false;
        }
        if (!reader.read_unit()) {
            // Puts the variant name in front of the error path, so the failure points inside that
            // member.
            reader.prefix_path(names[index]);
            return false;
        }
        return close_variant_object(reader);
    }
    case json::detail::Reader::end_of_input:
        return reader.fail_next("EOF while parsing a value", json::Category::eof);
    default:
        if (mismatch.empty()) {
            return reader.fail_next("expected value");
        }
        return reader.fail_invalid_type(mismatch);
    }
}

} // namespace cli_common::models::detail
