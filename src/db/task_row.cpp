#include "db/task_row.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <cli_common/json/writer.hpp>
#include <cli_common/models/role.hpp>
#include <cli_common/models/task_type.hpp>

namespace quorix::db {

namespace {

using cli_common::models::Role;
using cli_common::models::Task;

// Column positions in the SELECT list.
constexpr int col_id = 0;
constexpr int col_name = 1;
constexpr int col_description = 2;
constexpr int col_role = 3;
constexpr int col_key = 4;
constexpr int col_address = 5;
constexpr int col_hash = 6;
constexpr int col_active = 7;
constexpr int col_created_at = 8;
constexpr int col_min_approvals = 9;
constexpr int col_json_data = 10;

std::string storage_class_name(int type) {
    switch (type) {
    case SQLITE_INTEGER:
        return "Integer";
    case SQLITE_FLOAT:
        return "Real";
    case SQLITE_TEXT:
        return "Text";
    case SQLITE_BLOB:
        return "Blob";
    default:
        return "Null";
    }
}

StoreError invalid_type(const Statement& row, int column, int type) {
    StoreError error;
    error.kind = StoreError::Kind::invalid_column_type;
    error.column = column;
    error.column_name = std::string(row.column_name(column));
    error.stored_type = storage_class_name(type);
    return error;
}

StoreError out_of_range(int column, std::int64_t value) {
    StoreError error;
    error.kind = StoreError::Kind::integral_out_of_range;
    error.column = column;
    error.value = value;
    return error;
}

StoreError conversion_failure(int column, std::string message) {
    StoreError error;
    error.kind = StoreError::Kind::conversion_failure;
    error.column = column;
    error.message = std::move(message);
    return error;
}

// The views stay valid until the statement steps again.
StoreResult<std::string_view> text_at(const Statement& row, int column) {
    const int type = row.column_type(column);
    if (type != SQLITE_TEXT) {
        return tl::unexpected(invalid_type(row, column, type));
    }
    return row.column_text(column);
}

StoreResult<std::int64_t> integer_at(const Statement& row, int column, std::int64_t min, std::int64_t max) {
    const int type = row.column_type(column);
    if (type != SQLITE_INTEGER) {
        return tl::unexpected(invalid_type(row, column, type));
    }
    const std::int64_t value = row.column_int64(column);
    if (value < min || value > max) {
        return tl::unexpected(out_of_range(column, value));
    }
    return value;
}

constexpr std::int64_t int64_max = INT64_MAX;
constexpr std::int64_t int64_min = INT64_MIN;

} // namespace

namespace {

// The checked values of one row; the views stay valid until the statement steps again.
struct RowValues {
    std::int64_t id = 0;
    std::string_view name;
    std::optional<std::string_view> description;
    Role role;
    std::string_view key;
    std::string_view address;
    std::string_view hash;
    bool active = true;
    std::int64_t created_at = 0;
    std::uint8_t min_approvals = 1;
    cli_common::models::TaskType data;
};

// Every check of the mapping, in its fixed order; the first failure decides.
StoreResult<RowValues> read_row(const Statement& row, RoleDiagnostic diagnostic) {
    const auto role_text = text_at(row, col_role);
    if (!role_text) {
        return tl::unexpected(role_text.error());
    }
    const auto json_text = text_at(row, col_json_data);
    if (!json_text) {
        return tl::unexpected(json_text.error());
    }
    const auto id = integer_at(row, col_id, 0, int64_max);
    if (!id) {
        return tl::unexpected(id.error());
    }
    const auto name = text_at(row, col_name);
    if (!name) {
        return tl::unexpected(name.error());
    }
    std::optional<std::string_view> description;
    if (const int type = row.column_type(col_description); type == SQLITE_TEXT) {
        description = row.column_text(col_description);
    } else if (type != SQLITE_NULL) {
        return tl::unexpected(invalid_type(row, col_description, type));
    }
    auto role = Role::from_string(*role_text);
    if (!role) {
        if (diagnostic == RoleDiagnostic::report) {
            // One write, so that lines of concurrent requests do not mix.
            std::string line = "role str: ";
            line.append(*role_text).push_back('\n');
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
        return tl::unexpected(conversion_failure(col_role, std::move(role.error())));
    }
    const auto key = text_at(row, col_key);
    if (!key) {
        return tl::unexpected(key.error());
    }
    const auto address = text_at(row, col_address);
    if (!address) {
        return tl::unexpected(address.error());
    }
    const auto hash = text_at(row, col_hash);
    if (!hash) {
        return tl::unexpected(hash.error());
    }
    const auto active = integer_at(row, col_active, int64_min, int64_max);
    if (!active) {
        return tl::unexpected(active.error());
    }
    const auto created_at = integer_at(row, col_created_at, 0, int64_max);
    if (!created_at) {
        return tl::unexpected(created_at.error());
    }
    const auto min_approvals = integer_at(row, col_min_approvals, 0, UINT8_MAX);
    if (!min_approvals) {
        return tl::unexpected(min_approvals.error());
    }
    auto data = cli_common::models::get_task_type_from_data(*json_text);
    if (!data) {
        return tl::unexpected(conversion_failure(col_json_data, std::move(data.error())));
    }
    return RowValues{
        .id = *id,
        .name = *name,
        .description = description,
        .role = *role,
        .key = *key,
        .address = *address,
        .hash = *hash,
        .active = *active != 0,
        .created_at = *created_at,
        .min_approvals = static_cast<std::uint8_t>(*min_approvals),
        .data = std::move(*data),
    };
}

} // namespace

StoreResult<Task> map_task_row(const Statement& row, RoleDiagnostic diagnostic) {
    auto values = read_row(row, diagnostic);
    if (!values) {
        return tl::unexpected(std::move(values.error()));
    }
    return Task{
        .id = static_cast<std::uint64_t>(values->id),
        .name = std::string(values->name),
        .description = values->description ? std::optional<std::string>(*values->description) : std::nullopt,
        .role = values->role,
        .key = std::string(values->key),
        .address = std::string(values->address),
        .hash = std::string(values->hash),
        .active = values->active,
        .created_at = static_cast<std::uint64_t>(values->created_at),
        .min_approvals = values->min_approvals,
        .data = std::move(values->data),
    };
}

StoreResult<void> write_task_row_json(const Statement& row, RoleDiagnostic diagnostic, std::string& out) {
    const auto values = read_row(row, diagnostic);
    if (!values) {
        return tl::unexpected(values.error());
    }
    namespace json = cli_common::json;
    // The members of Task in declaration order, as its JSON record writes them.
    out.append("{\"id\":");
    json::write_uint(out, static_cast<std::uint64_t>(values->id));
    out.append(",\"name\":");
    json::write_string(out, values->name);
    out.append(",\"description\":");
    if (values->description) {
        json::write_string(out, *values->description);
    } else {
        json::write_null(out);
    }
    out.append(",\"role\":");
    cli_common::models::write_json(out, values->role);
    out.append(",\"key\":");
    json::write_string(out, values->key);
    out.append(",\"address\":");
    json::write_string(out, values->address);
    out.append(",\"hash\":");
    json::write_string(out, values->hash);
    out.append(",\"active\":");
    json::write_bool(out, values->active);
    out.append(",\"created_at\":");
    json::write_uint(out, static_cast<std::uint64_t>(values->created_at));
    out.append(",\"min_approvals\":");
    json::write_uint(out, values->min_approvals);
    out.append(",\"data\":");
    cli_common::models::write_json(out, values->data);
    out.push_back('}');
    return {};
}

} // namespace quorix::db
