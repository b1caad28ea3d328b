#pragma once
// The one error type of the task store. It never reaches a client; its text
// form is for the start-up failure report, the operator's log and tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quorix::db {

struct StoreError {
    enum class Kind {
        sqlite_failure,        // SQLite result codes and message
        sql_input,             // a statement failed to compile: message, SQL and offset
        invalid_column_type,   // a stored value of the wrong storage class
        integral_out_of_range, // a stored integer outside the allowed range
        conversion_failure,    // a stored role name or task-type text that does not decode
    };

    Kind kind = Kind::sqlite_failure;
    int code = 0;                       // primary result code
    int extended_code = 0;              // extended result code
    std::optional<std::string> message; // SQLite's or the decoder's message
    std::string sql;                    // sql_input: the offending statement
    int offset = -1;                    // sql_input: byte offset of the error
    int column = -1;                    // row errors: column position
    std::string column_name;            // invalid_column_type
    std::string stored_type;            // invalid_column_type: "Null", "Integer", ...
    std::int64_t value = 0;             // integral_out_of_range

    [[nodiscard]] std::string to_string() const;
    // The text without the codes: SQLite's message for a SQLite failure,
    // else what to_string gives.
    [[nodiscard]] std::string message_text() const;
};

// The name of a kind, as in the enumeration ("sqlite_failure").
[[nodiscard]] std::string_view kind_name(StoreError::Kind kind) noexcept;

template <typename T> using StoreResult = tl::expected<T, StoreError>;

} // namespace quorix::db
