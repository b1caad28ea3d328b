#pragma once
// The definition of write_task_row_json (db/task_row.hpp), for each store to
// instantiate with its own row reader in its own library: SQLite's in
// db/task_row.cpp, PostgreSQL's in db/pg_connection.cpp. One instantiation
// beside the other would make the SQLite store's library need libpq.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include <cli_common/json/writer.hpp>
#include <cli_common/models/role.hpp>
#include <cli_common/models/task_type.hpp>

#include "db/store_error.hpp"
#include "db/task_columns.hpp"
#include "db/task_row.hpp"

namespace quorix::db {

namespace task_row_detail {

namespace json = cli_common::json;
using cli_common::models::Role;

inline constexpr bool integers_are_unsigned = [] {
    for (const TableColumn& column : task_columns) {
        if (column.kind == ColumnKind::integer && column.min < 0) {
            return false;
        }
    }
    return true;
}();
static_assert(integers_are_unsigned, "integer columns are answered as unsigned numbers");

// What is written before each column's value: {"id": then ,"name": and so on.
inline constexpr struct MemberKeys {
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

template <typename Row> StoreError invalid_type(const Row& row, int column) {
    return InvalidColumnType{column, std::string(row.column_name(column)), row.type_name(column)};
}

inline StoreError out_of_range(int column, std::int64_t value) {
    return IntegralOutOfRange{column, value};
}

inline StoreError conversion_failure(int column, std::string message) {
    return ConversionFailure{column, std::move(message)};
}

// A stored role name that does not parse. The lookups first write the text to
// standard error, in one write so that lines of concurrent requests do not mix.
inline StoreError unreadable_role(int column, std::string_view text, std::string message,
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
template <typename Row>
StoreResult<void> write_column(const Row& row, int index, RoleDiagnostic diagnostic, std::string& out) {
    const TableColumn& column = task_columns[static_cast<std::size_t>(index)];
    const StoredType type = row.type(index);
    switch (column.kind) {
    case ColumnKind::flag:
        // SQLite keeps a boolean as an integer; PostgreSQL has booleans.
        if (type != StoredType::integer && type != StoredType::boolean) {
            return tl::unexpected(invalid_type(row, index));
        }
        json::write_bool(out, row.integer(index) != 0);
        return {};
    case ColumnKind::integer: {
        if (type != StoredType::integer) {
            return tl::unexpected(invalid_type(row, index));
        }
        const std::int64_t value = row.integer(index);
        if (value < column.min || value > column.max) {
            return tl::unexpected(out_of_range(index, value));
        }
        json::write_uint(out, static_cast<std::uint64_t>(value));
        return {};
    }
    case ColumnKind::optional_text:
        if (type == StoredType::null) {
            json::write_null(out);
            return {};
        }
        [[fallthrough]];
    case ColumnKind::text:
        if (type != StoredType::text) {
            return tl::unexpected(invalid_type(row, index));
        }
        json::write_string(out, row.text(index));
        return {};
    case ColumnKind::role: {
        const std::string_view text = row.text(index);
        auto role = Role::from_string(text);
        if (!role) {
            return tl::unexpected(unreadable_role(index, text, std::move(role.error()), diagnostic));
        }
        cli_common::models::write_json(out, *role);
        return {};
    }
    case ColumnKind::task_type: {
        auto data = cli_common::models::get_task_type_from_data(row.text(index));
        if (!data) {
            return tl::unexpected(conversion_failure(index, std::move(data.error())));
        }
        cli_common::models::write_json(out, *data);
        return {};
    }
    }
    return {};
}

} // namespace task_row_detail

template <typename Row>
StoreResult<void> write_task_row_json(const Row& row, RoleDiagnostic diagnostic, std::string& out) {
    constexpr int count = static_cast<int>(task_columns.size());
    for (int index = 0; index < count; ++index) {
        if (!task_columns[static_cast<std::size_t>(index)].decoded()) {
            continue;
        }
        if (row.type(index) != StoredType::text) {
            return tl::unexpected(task_row_detail::invalid_type(row, index));
        }
    }
    for (int index = 0; index < count; ++index) {
        out.append(task_row_detail::member_keys[static_cast<std::size_t>(index)]);
        if (auto written = task_row_detail::write_column(row, index, diagnostic, out); !written) {
            return written;
        }
    }
    out.push_back('}');
    return {};
}

} // namespace quorix::db
