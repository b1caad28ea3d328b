#pragma once
// TaskType: the typed payload of a task, a tagged union of 25 operations, each a
// record of required fields. The variants are generated from task_type_list.hpp.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "cli_common/json/error.hpp"
#include "cli_common/models/kyc_level.hpp"
#include "cli_common/models/role.hpp"
#include "cli_common/models/task_type_list.hpp"

namespace cli_common::models {

// One aggregate per variant, e.g. `struct SetAdminRole { std::string account; Role role; bool enable; }`.
#define CLI_COMMON_TT_MEMBER(type, field) type field{};
#define CLI_COMMON_TT_STRUCT(Name, fields)                                                                   \
    struct Name {                                                                                            \
        fields static constexpr std::string_view variant_name = #Name;                                       \
        friend bool operator==(const Name&, const Name&) = default;                                          \
    };
CLI_COMMON_TASK_TYPES(CLI_COMMON_TT_STRUCT, CLI_COMMON_TT_MEMBER)
#undef CLI_COMMON_TT_STRUCT
#undef CLI_COMMON_TT_MEMBER

namespace detail {
// std::variant of every type but the last (the list above ends in a sentinel).
template <class Done, class... Rest> struct variant_without_last;
template <class... Done, class Last> struct variant_without_last<std::variant<Done...>, Last> {
    using type = std::variant<Done...>;
};
template <class... Done, class Head, class Next, class... Rest>
struct variant_without_last<std::variant<Done...>, Head, Next, Rest...>
    : variant_without_last<std::variant<Done..., Head>, Next, Rest...> {};
} // namespace detail

#define CLI_COMMON_TT_ALTERNATIVE(Name, fields) Name,
#define CLI_COMMON_TT_NOTHING(type, field)
using TaskType = typename detail::variant_without_last<
    std::variant<>, CLI_COMMON_TASK_TYPES(CLI_COMMON_TT_ALTERNATIVE, CLI_COMMON_TT_NOTHING) void>::type;
#undef CLI_COMMON_TT_ALTERNATIVE
#undef CLI_COMMON_TT_NOTHING

inline constexpr std::size_t task_type_count = std::variant_size_v<TaskType>;

// The variant's name, the same text as its JSON key ("EnableFee" included).
[[nodiscard]] std::string_view get_task_typename(const TaskType& task_type) noexcept;

// All 25 variant names in declaration order.
[[nodiscard]] std::span<const std::string_view> all_variant_names() noexcept;
// The 24 names of the catalogue: declaration order with EnableFee left out.
[[nodiscard]] std::vector<std::string_view> variant_names();

// Reads stored or submitted task data: the JSON form of a task type, or that
// JSON encoded once more as a JSON string. Error "Failed to parse task data: ...".
tl::expected<TaskType, std::string> get_task_type_from_data(std::string_view data);

// Whole-document read of the JSON form (only white space may follow).
tl::expected<TaskType, json::Error> task_type_from_json(std::string_view document);

// Compact JSON: {"Variant":{"field":value,...}}, appended to `out`.
void write_json(std::string& out, const TaskType& task_type);
[[nodiscard]] std::string to_json(const TaskType& task_type);

} // namespace cli_common::models
