#include "db/task_row.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include <cli_common/json/writer.hpp>
#include <cli_common/models/role.hpp>
#include <cli_common/models/task_type.hpp>

#include "db/task_columns.hpp"

namespace quorix::db {

namespace {

namespace json = cli_common::json;
using cli_common::models::Role;

constexpr bool integers_are_unsigned = [] {
    for (const TaskColumn& column : task_columns) {
        if (column.kind == ColumnKind::integer && column.min < 0) {
            return false;
        }
    }
    return true;
}();
static_assert(integers_are_unsigned, "integer columns are answered as unsigned numbers");

// What is written before each column's value: {"id": then ,"name": and so on.
constexpr struct MemberKeys {
    std::array<char, 160> text{};
    std::array<std::size_t, task_columns.size() + 1> start{};

    [[nodiscard]] std::string_view operator[](std::size_t column) const {
        return {text.data() + start[column], start[column + 1] - start[column]};
    }
} member_keys = [] {
    MemberKeys keys;
    std::size_t end = 0;
    const auto put = [&](std::string_view part) {
        for (const char c : part) {
            keys.text[end++] = c;
        }
    };
    for (std::size_t i = 0; i < task_columns.size(); ++i) {
        keys.start[i] = end;
        put(i == 0 ? "{\"" : ",\"");
        put(task_columns[i].task_member());
        put("\":");
    }
    keys.start[task_columns.size()] = end;
    return keys;
}();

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

// A stored role name that does not parse. The lookups first write the text to
// standard error, in one write so that lines of concurrent requests do not mix.
StoreError unreadable_role(int column, std::string_view text, std::string message,
                           RoleDiagnostic diagnostic) {
    if (diagnostic == RoleDiagnostic::report) {
        std::string line = "role str: ";
        line.append(text).push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return conversion_failure(column, std::move(message));
}

// Checks column `index` of the row as its kind demands and writes its value.
// The storage class of a decoded text has been checked already.
StoreResult<void> write_column(const Statement& row, int index, RoleDiagnostic diagnostic, std::string& out) {
    const TaskColumn& column = task_columns[static_cast<std::size_t>(index)];
    const int type = row.column_type(index);
    switch (column.kind) {
    case ColumnKind::integer:
    case ColumnKind::flag: {
        if (type != SQLITE_INTEGER) {
            return tl::unexpected(invalid_type(row, index, type));
        }
        const std::int64_t value = row.column_int64(index);
        if (column.kind == ColumnKind::flag) {
            json::write_bool(out, value != 0);
            return {};
        }
        if (value < column.min || value > column.max) {
            return tl::unexpected(out_of_range(index, value));
        }
        json::write_uint(out, static_cast<std::uint64_t>(value));
        return {};
    }
    case ColumnKind::optional_text:
        if (type == SQLITE_NULL) {
            json::write_null(out);
            return {};
        }
        [[fallthrough]];
    case ColumnKind::text:
        if (type != SQLITE_TEXT) {
            return tl::unexpected(invalid_type(row, index, type));
        }
        json::write_string(out, row.column_text(index));
        return {};
    case ColumnKind::role: {
        const std::string_view text = row.column_text(index);
        auto role = Role::from_string(text);
        if (!role) {
            return tl::unexpected(unreadable_role(index, text, std::move(role.error()), diagnostic));
        }
        cli_common::models::write_json(out, *role);
        return {};
    }
    case ColumnKind::task_type: {
        auto data = cli_common::models::get_task_type_from_data(row.column_text(index));
        if (!data) {
            return tl::unexpected(conversion_failure(index, std::move(data.error())));
        }
        cli_common::models::write_json(out, *data);
        return {};
    }
    }
    return {};
}

} // namespace

StoreResult<void> write_task_row_json(const Statement& row, RoleDiagnostic diagnostic, std::string& out) {
    constexpr int count = static_cast<int>(task_columns.size());
    for (int index = 0; index < count; ++index) {
        if (!task_columns[static_cast<std::size_t>(index)].decoded()) {
            continue;
        }
        if (const int type = row.column_type(index); type != SQLITE_TEXT) {
            return tl::unexpected(invalid_type(row, index, type));
        }
    }
    for (int index = 0; index < count; ++index) {
        out.append(member_keys[static_cast<std::size_t>(index)]);
        if (auto written = write_column(row, index, diagnostic, out); !written) {
            return written;
        }
    }
    out.push_back('}');
    return {};
}

} // namespace quorix::db
