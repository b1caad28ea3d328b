#pragma once
// Records (structs) described by a table of fields: one generic reader and one
// generic writer serve every record of the library (private to it). A record is read from an
// object (members in any order, unknown members skipped) or from an array (the
// fields in order), and written as an object with the fields in order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "cli_common/json/writer.hpp"
#include "reader.hpp"

namespace cli_common::json::detail {

template <class T, class M> struct Field {
    std::string_view name;   // "account"
    std::string_view quoted; // "\"account\":", written before the value
    M T::*member;
    bool optional = false;       // may be left out of the object form (keeps its default)
    bool default_at_end = false; // may be missing at the end of the array form (keeps its default)
};

template <class T, class... Ms> struct Record {
    std::string_view expecting; // "struct CreateTaskRequest"
    std::tuple<Field<T, Ms>...> fields;
};

template <class T, class... Ms>
constexpr Record<T, Ms...> make_record(std::string_view expecting, Field<T, Ms>... fields) {
    return Record<T, Ms...>{expecting, std::tuple<Field<T, Ms>...>{fields...}};
}

// Value readers and writers for the field types that are not the library's own
// (those have read_json/write_json beside their type, found by ADL).
inline bool read_json(Reader& reader, std::string& out) {
    return reader.read_string(out);
}
inline bool read_json(Reader& reader, std::optional<std::string>& out) {
    return reader.read_optional_string(out);
}
inline bool read_json(Reader& reader, bool& out) {
    return reader.read_bool(out);
}
inline bool read_json(Reader& reader, std::uint8_t& out) {
    return reader.read_u8(out);
}
inline bool read_json(Reader& reader, std::uint32_t& out) {
    return reader.read_u32(out);
}
inline bool read_json(Reader& reader, std::uint64_t& out) {
    return reader.read_u64(out);
}

inline void write_json(std::string& out, const std::string& value) {
    write_string(out, value);
}
inline void write_json(std::string& out, const std::optional<std::string>& value) {
    if (value) {
        write_string(out, *value);
    } else {
        write_null(out);
    }
}
inline void write_json(std::string& out, bool value) {
    write_bool(out, value);
}
inline void write_json(std::string& out, std::uint8_t value) {
    write_uint(out, value);
}
inline void write_json(std::string& out, std::uint32_t value) {
    write_uint(out, value);
}
inline void write_json(std::string& out, std::uint64_t value) {
    write_uint(out, value);
}

// "struct X with 2 elements" / "... with 1 element"
std::string length_expectation(std::string_view expecting, std::size_t count);
std::string invalid_length(std::size_t given, std::string_view expecting, std::size_t count);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);

template <class T, class... Ms>
std::size_t find_field(const Record<T, Ms...>& record, std::string_view key) noexcept {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        std::size_t found = sizeof...(Ms);
        (void)((std::get<I>(record.fields).name == key ? (found = I, true) : false) || ...);
        return found;
    }
    (std::index_sequence_for<Ms...>{});
}

// Reads field `index` of `out`; on failure the path names the field.
template <class T, class... Ms>
bool read_field(Reader& reader, T& out, const Record<T, Ms...>& record, std::size_t index) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        bool ok = true;
        (void)((index == I ? (ok = read_json(reader, out.*(std::get<I>(record.fields).member)), true)
                           : false) ||
               ...);
        return ok;
    }
    (std::index_sequence_for<Ms...>{});
}

template <class T, class... Ms>
std::string_view field_name(const Record<T, Ms...>& record, std::size_t index) noexcept {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        std::string_view name;
        (void)((index == I ? (name = std::get<I>(record.fields).name, true) : false) || ...);
        return name;
    }
    (std::index_sequence_for<Ms...>{});
}

template <class T, class... Ms>
bool read_object_form(Reader& reader, T& out, const Record<T, Ms...>& record) {
    constexpr std::size_t count = sizeof...(Ms);
    static_assert(count <= 32, "the seen-set is one 32-bit mask");
    if (!reader.enter()) {
        return false;
    }
    std::uint32_t seen = 0;
    bool first = true;
    bool more = false;
    std::string_view key;
    for (;;) {
        if (!reader.next_key(first, more, key)) {
            return reader.close_after_error('}');
        }
        if (!more) {
            break;
        }
        const std::size_t index = find_field(record, key);
        if (index == count) {
            if (!reader.read_colon()) {
                return reader.close_after_error('}');
            }
            if (!reader.skip_value()) {
                reader.prefix_path(key);
                return reader.close_after_error('}');
            }
            continue;
        }
        const std::uint32_t bit = std::uint32_t{1} << index;
        if ((seen & bit) != 0) {
            reader.fail_data(duplicate_field(field_name(record, index)));
            return reader.close_after_error('}');
        }
        if (!reader.read_colon()) {
            return reader.close_after_error('}');
        }
        if (!read_field(reader, out, record, index)) {
            reader.prefix_path(field_name(record, index));
            return reader.close_after_error('}');
        }
        seen |= bit;
    }
    bool complete = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)(((seen & (std::uint32_t{1} << I)) == 0 && !std::get<I>(record.fields).optional
                    ? (reader.fail_data(missing_field(std::get<I>(record.fields).name)), complete = false,
                       true)
                    : false) ||
               ...);
    }
    (std::index_sequence_for<Ms...>{});
    if (!complete) {
        return reader.close_after_error('}');
    }
    reader.close_object();
    reader.leave();
    return true;
}

template <class T, class... Ms> bool read_array_form(Reader& reader, T& out, const Record<T, Ms...>& record) {
    constexpr std::size_t count = sizeof...(Ms);
    if (!reader.enter()) {
        return false;
    }
    bool first = true;
    bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
        bool more = true;
        auto one = [&](std::size_t index, const auto& field) {
            if (!reader.next_element(first, more)) {
                return false;
            }
            if (!more) {
                if (field.default_at_end) {
                    return true;
                }
                return reader.fail_data(invalid_length(index, record.expecting, count));
            }
            if (!read_json(reader, out.*(field.member))) {
                reader.prefix_index(index);
                return false;
            }
            return true;
        };
        return (one(I, std::get<I>(record.fields)) && ...);
    }
    (std::index_sequence_for<Ms...>{});
    if (!ok) {
        return reader.close_after_error(']');
    }
    if (!reader.close_record_array()) {
        return false;
    }
    reader.leave();
    return true;
}

// Reads one value as the record: an object, or an array of the fields in order.
template <class T, class... Ms> bool read_record(Reader& reader, T& out, const Record<T, Ms...>& record) {
    switch (reader.peek()) {
    case '{':
        return read_object_form(reader, out, record);
    case '[':
        return read_array_form(reader, out, record);
    case Reader::end_of_input:
        return reader.fail_next("EOF while parsing a value", Category::eof);
    default:
        return reader.fail_invalid_type(record.expecting);
    }
}

// Reads a whole document as the record; only white space may follow it.
template <class T, class... Ms>
tl::expected<T, Error> read_document(std::string_view document, const Record<T, Ms...>& record) {
    return read_document<T>(document,
                            [&record](Reader& reader, T& out) { return read_record(reader, out, record); });
}

// Writes the record as an object with every field, in order.
template <class T, class... Ms>
void write_record(std::string& out, const T& value, const Record<T, Ms...>& record) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((out.push_back(I == 0 ? '{' : ','), out.append(std::get<I>(record.fields).quoted),
          write_json(out, value.*(std::get<I>(record.fields).member))),
         ...);
    }
    (std::index_sequence_for<Ms...>{});
    out.push_back('}');
}

} // namespace cli_common::json::detail

// A Field for `Type::member`, named after the member; further arguments are the
// flags (optional, default_at_end).
#define CLI_COMMON_JSON_FIELD(Type, member, ...)                                                             \
    ::cli_common::json::detail::Field<Type, decltype(Type::member)> {                                        \
#member, "\"" #member "\":", &Type::member __VA_OPT__(, ) __VA_ARGS__                                \
    }
