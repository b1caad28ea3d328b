/*
 * Gives each TaskType alternative a JSON record and a name, both generated from the
 * CLI_COMMON_TASK_TYPES catalogue, and reads and writes the tagged form {"Name":{fields}}. Reading
 * opens the object and uses the key's index in names to pick a reader from alternative_readers.
 * That reader fills the fields, and then the object is closed. Writing visits the variant and
 * wraps its record after the open prefix. The order of names must match the variant's alternative
 * order, because names[i], read_alternative<I> and task_type.index() are matched by position.
 */
#include "cli_common/models/task_type.hpp"

#include <array>
#include <utility>

#include "enum_json.hpp"
#include "read_json.hpp"
#include "json/record.hpp"

namespace cli_common::models {
namespace {

// The field table of each variant, generated from the catalogue.
template <class Variant> struct VariantTable;

// Each field expands to a leading comma and a field entry, so the fields follow the expecting text
// inside the make_record call.
#define CLI_COMMON_TT_FIELD(type, field) , CLI_COMMON_JSON_FIELD(self, field)
// open is the prefix written before the record, for example {"LockUser": for LockUser. The
// record's expecting text is "struct variant TaskType::" followed by the name.
#define CLI_COMMON_TT_TABLE(Name, fields)                                                                    \
    template <> struct VariantTable<Name> {                                                                  \
        using self = Name;                                                                                   \
        static constexpr std::string_view open = "{\"" #Name "\":";                                          \
        static constexpr auto record =                                                                       \
            json::detail::make_record<self>("struct variant TaskType::" #Name fields);                       \
    };
CLI_COMMON_TASK_TYPES(CLI_COMMON_TT_TABLE, CLI_COMMON_TT_FIELD)
#undef CLI_COMMON_TT_TABLE
#undef CLI_COMMON_TT_FIELD

#define CLI_COMMON_TT_NAME(Name, fields) #Name,
#define CLI_COMMON_TT_NOTHING(type, field)
constexpr std::array<std::string_view, task_type_count> names = {
    CLI_COMMON_TASK_TYPES(CLI_COMMON_TT_NAME, CLI_COMMON_TT_NOTHING)};
#undef CLI_COMMON_TT_NAME
#undef CLI_COMMON_TT_NOTHING

// The one variant that the catalogue of names leaves out.
constexpr std::string_view unlisted = "EnableFee";

template <std::size_t I> bool read_alternative(json::detail::Reader& reader, TaskType& out) {
    using Variant = std::variant_alternative_t<I, TaskType>;
    // emplace<I> replaces whatever out held with a default-constructed alternative I, which the
    // record then fills.
    return json::detail::read_record(reader, out.emplace<I>(), VariantTable<Variant>::record);
}

using AlternativeReader = bool (*)(json::detail::Reader&, TaskType&);

// An immediately invoked template lambda builds one function pointer per alternative. This lets
// the runtime index from the key dispatch to the matching compile-time read_alternative<I>.
constexpr auto alternative_readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<AlternativeReader, sizeof...(I)>{&read_alternative<I>...};
}
(std::make_index_sequence<task_type_count>{});

} // namespace

std::string_view get_task_typename(const TaskType& task_type) noexcept {
    return names[task_type.index()];
}

std::span<const std::string_view> all_variant_names() noexcept {
    return names;
}

// Returns every name except EnableFee, in table order.
std::vector<std::string_view> variant_names() {
    std::vector<std::string_view> listed;
    listed.reserve(names.size() - 1);
    for (const auto name : names) {
        if (name != unlisted) {
            listed.push_back(name);
        }
    }
    return listed;
}

bool read_json(json::detail::Reader& reader, TaskType& out) {
    switch (reader.peek()) {
    case '{': {
        std::size_t index = 0;
        if (!detail::open_variant_object(reader, names, index)) {
            return false;
        }
        if (!alternative_readers[index](reader, out)) {
            reader.prefix_path(names[index]);
            return false;
        }
        return detail::close_variant_object(reader);
    }
    // The name is still checked first. An unknown name reports "unknown variant", and a known one
    // reports the unit-versus-struct mismatch.
    case '"': {
        std::size_t index = 0;
        if (!detail::read_name(reader, names, index)) {
            return false;
        }
        return reader.fail_here("invalid type: unit variant, expected struct variant", json::Category::data);
    }
    case json::detail::Reader::end_of_input:
        return reader.fail_next("EOF while parsing a value", json::Category::eof);
    default:
        return reader.fail_next("expected value");
    }
}

tl::expected<TaskType, json::Error> task_type_from_json(std::string_view document) {
    return json::detail::read_document<TaskType>(document);
}

tl::expected<TaskType, std::string> get_task_type_from_data(std::string_view data) {
    // A bare string is never a task type, so its direct read is skipped.
    const auto first = data.find_first_not_of(" \t\n\r");
    // Only the four JSON whitespace characters are skipped. An empty or blank input still takes
    // the direct read, which fails and falls through.
    if (first == std::string_view::npos || data[first] != '"') {
        auto direct = json::detail::read_document<TaskType>(data);
        if (direct) {
            return std::move(*direct);
        }
    }
    // Reported errors come from the string read or the nested read, never from a failed direct
    // read.
    auto fail = [](const json::Error& error) {
        std::string message = "Failed to parse task data: ";
        message.append(error.to_string());
        return tl::unexpected(std::move(message));
    };
    // The task type's JSON, encoded once more as a JSON string.
    const auto inner = json::detail::read_document<std::string>(data);
    if (!inner) {
        return fail(inner.error());
    }
    auto nested = json::detail::read_document<TaskType>(*inner);
    if (!nested) {
        return fail(nested.error());
    }
    return std::move(*nested);
}

// Writes, for example, {"LockUser": followed by the record's object and the closing brace.
void write_json(std::string& out, const TaskType& task_type) {
    std::visit(
        [&out](const auto& variant) {
            using Table = VariantTable<std::decay_t<decltype(variant)>>;
            out.append(Table::open);
            json::detail::write_record(out, variant, Table::record);
            out.push_back('}');
        },
        task_type);
}

std::string to_json(const TaskType& task_type) {
    std::string out;
    write_json(out, task_type);
    return out;
}

} // namespace cli_common::models
