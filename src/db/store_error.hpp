#pragma once
// The one error type of the task store: a closed set of kinds, each carrying
// only its own fields. It never reaches a client; its text form is for the
// start-up failure report, the operator's log and tests.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

namespace quorix::db {

// SQLite reported a failure: its primary and extended result codes and its
// message.
struct SqliteFailure {
    int code = 0;
    int extended_code = 0;
    std::string message;
};

// A statement failed to compile: the codes, SQLite's message, the offending
// SQL and the byte offset of the error in it (-1 when SQLite gives none).
struct SqlInput {
    int code = 0;
    int extended_code = 0;
    std::string message;
    std::string sql;
    int offset = -1;
};

// A stored value of the wrong type: its position in the SELECT, the column's
// name and the type found ("Null", "Real", ... or a PostgreSQL type name).
struct InvalidColumnType {
    int column = -1;
    std::string column_name;
    std::string stored_type;
};

// A stored integer outside the range its column allows.
struct IntegralOutOfRange {
    int column = -1;
    std::int64_t value = 0;
};

// A stored role name or task-type text that does not decode, with the
// decoder's message.
struct ConversionFailure {
    int column = -1;
    std::string message;
};

// PostgreSQL answered a statement with an error on a working connection: its
// SQLSTATE and message.
struct PostgresFailure {
    std::string sqlstate;
    std::string message;
};

// No usable PostgreSQL connection: it could not be opened, broke during the
// call, or the call's deadline ran out. The statement may or may not have
// taken effect when the connection broke after it was sent.
struct PostgresUnavailable {
    std::string message;
};

class StoreError {
public:
    using Kind = std::variant<SqliteFailure, SqlInput, InvalidColumnType, IntegralOutOfRange,
                              ConversionFailure, PostgresFailure, PostgresUnavailable>;

    // From any one kind.
    StoreError(SqliteFailure kind) : kind_(std::move(kind)) {}
    StoreError(SqlInput kind) : kind_(std::move(kind)) {}
    StoreError(InvalidColumnType kind) : kind_(std::move(kind)) {}
    StoreError(IntegralOutOfRange kind) : kind_(kind) {}
    StoreError(ConversionFailure kind) : kind_(std::move(kind)) {}
    StoreError(PostgresFailure kind) : kind_(std::move(kind)) {}
    StoreError(PostgresUnavailable kind) : kind_(std::move(kind)) {}

    [[nodiscard]] const Kind& kind() const noexcept { return kind_; }
    // The kind's fields when the error is of kind K, else null.
    template <typename K> [[nodiscard]] const K* as() const noexcept { return std::get_if<K>(&kind_); }

    // The kind's name ("sqlite_failure", "postgres_unavailable", ...).
    [[nodiscard]] std::string_view kind_name() const noexcept;
    // The number the operator's log shows beside the kind: SQLite's extended
    // result code, else 0.
    [[nodiscard]] int code() const noexcept;
    // The whole text, codes included.
    [[nodiscard]] std::string to_string() const;
    // The text the log shows beside kind and code: SQLite's message for a
    // SQLite failure, else what to_string gives.
    [[nodiscard]] std::string message_text() const;

private:
    Kind kind_;
};

// The names of the kinds (what kind_name gives), by their position in
// StoreError::Kind.
inline constexpr std::array<std::string_view, std::variant_size_v<StoreError::Kind>> store_error_kind_names =
    {
        "sqlite_failure",     "sql_input",        "invalid_column_type",  "integral_out_of_range",
        "conversion_failure", "postgres_failure", "postgres_unavailable",
};

template <typename T> using StoreResult = tl::expected<T, StoreError>;

} // namespace quorix::db
