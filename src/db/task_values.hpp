#pragma once
// The values the two writes store, column by column in table order, handed
// to a store's parameter binder. Both stores bind through this, so their
// statements' parameters follow the one column table.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <cli_common/models/task_type.hpp>

#include "db/store_error.hpp"
#include "db/task_columns.hpp"
#include "db/task_store.hpp"

namespace quorix::db {

// The column values computed from TaskFields by both writes.
struct DerivedValues {
    std::string_view role;
    std::string_view type_name;
    std::string json; // empty should the JSON writer fail
};

inline DerivedValues derive(const TaskFields& fields) {
    DerivedValues values{fields.role.as_str(), cli_common::models::get_task_typename(fields.data), {}};
    cli_common::models::write_json(values.json, fields.data);
    return values;
}

// The position of a selected column in the SELECT.
constexpr int select_position(ColumnValue value) {
    for (std::size_t i = 0; i < task_columns.size(); ++i) {
        if (task_columns[i].value == value) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The creation time of a new row: the system clock in whole seconds since
// 1970-01-01T00:00:00Z, the fraction dropped. A clock set before that gives
// no valid time.
inline StoreResult<std::int64_t> creation_time() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) {
        return tl::unexpected(ConversionFailure{select_position(ColumnValue::created_at),
                                                "the system clock is set before 1970-01-01T00:00:00Z"});
    }
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

enum class Write : std::uint8_t { insert, update };

// Hands `out` the value of every column that `write` stores, in table order:
// out.text(column, text), out.null(column), out.integer(column, value) or
// out.flag(column, value). `created_at` is used by an insert only.
template <typename Out>
void put_written_values(Out& out, Write write, const TaskFields& fields, const DerivedValues& derived,
                        std::int64_t created_at = 0) {
    for (const TableColumn& column : table_columns) {
        if (write == Write::insert ? !column.inserted() : !column.updated()) {
            continue;
        }
        switch (column.value) {
        case ColumnValue::id:
            break;
        case ColumnValue::name:
            out.text(column, fields.name);
            break;
        case ColumnValue::description:
            if (fields.description) {
                out.text(column, *fields.description);
            } else {
                out.null(column);
            }
            break;
        case ColumnValue::role:
            out.text(column, derived.role);
            break;
        case ColumnValue::key:
            out.text(column, fields.key);
            break;
        case ColumnValue::address:
            out.text(column, fields.address);
            break;
        case ColumnValue::hash:
            out.text(column, fields.hash);
            break;
        case ColumnValue::active:
            out.flag(column, fields.active);
            break;
        case ColumnValue::created_at:
            out.integer(column, created_at);
            break;
        case ColumnValue::min_approvals:
            out.integer(column, std::int64_t{fields.min_approvals});
            break;
        case ColumnValue::type_name:
            out.text(column, derived.type_name);
            break;
        case ColumnValue::json:
            out.text(column, std::string_view(derived.json));
            break;
        }
    }
}

// How many values `write` stores.
constexpr int written_count(Write write) {
    int count = 0;
    for (const TableColumn& column : table_columns) {
        count += (write == Write::insert ? column.inserted() : column.updated()) ? 1 : 0;
    }
    return count;
}

} // namespace quorix::db
