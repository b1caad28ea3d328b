#include "db/store_error.hpp"

#include <array>

namespace quorix::db {

namespace {

// Indexed by StoreError::Kind.
constexpr std::array<std::string_view, 5> kind_names = {
    "sqlite_failure", "sql_input", "invalid_column_type", "integral_out_of_range", "conversion_failure",
};

} // namespace

std::string_view kind_name(StoreError::Kind kind) noexcept {
    return kind_names[static_cast<std::size_t>(kind)];
}

std::string StoreError::message_text() const {
    if (kind == Kind::sqlite_failure) {
        return message.value_or("SQLite failure");
    }
    return to_string();
}

std::string StoreError::to_string() const {
    std::string text;
    switch (kind) {
    case Kind::sqlite_failure:
        text = message ? *message : std::string("SQLite failure");
        text += " (code " + std::to_string(code) + ", extended code " + std::to_string(extended_code) + ")";
        break;
    case Kind::sql_input:
        text = message ? *message : std::string("SQL input error");
        text +=
            " (code " + std::to_string(code) + ") in SQL at offset " + std::to_string(offset) + ": " + sql;
        break;
    case Kind::invalid_column_type:
        text = "invalid column type " + stored_type + " at column " + std::to_string(column) + " (" +
               column_name + ")";
        break;
    case Kind::integral_out_of_range:
        text =
            "integral value out of range at column " + std::to_string(column) + ": " + std::to_string(value);
        break;
    case Kind::conversion_failure:
        text = "conversion failure at column " + std::to_string(column);
        if (message) {
            text += ": " + *message;
        }
        break;
    }
    return text;
}

} // namespace quorix::db
