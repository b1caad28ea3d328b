#pragma once
// Text and JSON forms shared by the library's enumerations (private to the
// library). Enumerators are named by a table in declaration order.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "json/reader.hpp"

namespace cli_common::models::detail {

// "unknown variant `X`, expected one of `A`, `B`, ..."
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);

// Index of `name` in `names`, or names.size().
std::size_t find_name(std::span<const std::string_view> names, std::string_view name) noexcept;

// The enumerator named exactly `text`; else `refusal` followed by the text.
template <class Enum>
tl::expected<Enum, std::string> parse_name(std::span<const std::string_view> names, std::string_view text,
                                           std::string_view refusal) {
    const std::size_t index = find_name(names, text);
    if (index == names.size()) {
        std::string message(refusal);
        message.append(text);
        return tl::unexpected(std::move(message));
    }
    return static_cast<Enum>(index);
}

// A JSON string holding a name, which needs no escaping.
inline void write_name(std::string& out, std::string_view name) {
    out.push_back('"');
    out.append(name);
    out.push_back('"');
}

// An enumeration without fields: a string holding one of `names`, or an object
// {"Name":null}. Other values fail with "invalid type: ..., expected
// {mismatch}", or with "expected value" when `mismatch` is empty.
bool read_unit_variant(json::detail::Reader& reader, std::span<const std::string_view> names,
                       std::string_view mismatch, std::size_t& index);

// read_unit_variant into the enumerator itself.
template <class Enum>
bool read_enum(json::detail::Reader& reader, std::span<const std::string_view> names,
               std::string_view mismatch, Enum& out) {
    std::size_t index = 0;
    if (!read_unit_variant(reader, names, mismatch, index)) {
        return false;
    }
    out = static_cast<Enum>(index);
    return true;
}

// A string holding one of `names`: its index, or "unknown variant ...".
bool read_name(json::detail::Reader& reader, std::span<const std::string_view> names, std::size_t& index);

// Enters the `{` of a one-member enum object and reads its key, one of
// `names`, and the colon after it.
bool open_variant_object(json::detail::Reader& reader, std::span<const std::string_view> names,
                         std::size_t& index);

// After the value of a one-member enum object: the object must close here.
bool close_variant_object(json::detail::Reader& reader);

} // namespace cli_common::models::detail
