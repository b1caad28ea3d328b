#pragma once
// JSON reading shared by the library's enumerations (private to the library).

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "json/reader.hpp"

namespace cli_common::models::detail {

// "unknown variant `X`, expected one of `A`, `B`, ..."
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);

// Index of `name` in `names`, or names.size().
std::size_t find_name(std::span<const std::string_view> names, std::string_view name) noexcept;

// An enumeration without fields: a string holding one of `names`, or an object
// {"Name":null}. Other values fail with "invalid type: ..., expected
// {mismatch}", or with "expected value" when `mismatch` is empty.
bool read_unit_variant(json::detail::Reader& reader, std::span<const std::string_view> names,
                       std::string_view mismatch, std::size_t& index);

// A string holding one of `names`: its index, or "unknown variant ...".
bool read_name(json::detail::Reader& reader, std::span<const std::string_view> names, std::size_t& index);

// Enters the `{` of a one-member enum object and reads its key, one of
// `names`, and the colon after it.
bool open_variant_object(json::detail::Reader& reader, std::span<const std::string_view> names,
                         std::size_t& index);

// After the value of a one-member enum object: the object must close here.
bool close_variant_object(json::detail::Reader& reader);

} // namespace cli_common::models::detail
