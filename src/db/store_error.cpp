/*
 * Turns a StoreError into what the operator's log and the start-up report show: a kind name, a
 * number and a text. to_string picks a format per kind by visiting the variant, while code and
 * message_text answer only SQLite's kinds specially and fall back otherwise.
 */
#include "db/store_error.hpp"

namespace quorix::db {

namespace {

// Merges the lambdas into one visitor, so std::visit calls the one whose parameter matches the
// held kind.
template <typename... F> struct Overloaded : F... { using F::operator()...; };
template <typename... F> Overloaded(F...) -> Overloaded<F...>;

} // namespace

std::string_view StoreError::kind_name() const noexcept {
    // The variant's index picks the name, so the name table must list kinds in Kind's order, e.g.
    // SqlInput at index 1 gives "sql_input".
    return store_error_kind_names[kind_.index()];
}

int StoreError::code() const noexcept {
    if (const auto* sqlite = as<SqliteFailure>()) {
        return sqlite->extended_code;
    }
    // A compile failure also carries SQLite's extended code, so it is reported too.
    if (const auto* input = as<SqlInput>()) {
        return input->extended_code;
    }
    return 0;
}

std::string StoreError::message_text() const {
    if (const auto* sqlite = as<SqliteFailure>()) {
        return sqlite->message;
    }
    // Every kind but SqliteFailure, SqlInput included, shows its full text.
    return to_string();
}

std::string StoreError::to_string() const {
    return std::visit(
        Overloaded{
            [](const SqliteFailure& e) {
                return e.message + " (code " + std::to_string(e.code) + ", extended code " +
                       std::to_string(e.extended_code) + ")";
            },
            [](const SqlInput& e) {
                return e.message + " (code " + std::to_string(e.code) + ") in SQL at offset " +
                       std::to_string(e.offset) + ": " + e.sql;
            },
            [](const InvalidColumnType& e) {
                return "invalid column type " + e.stored_type + " at column " + std::to_string(e.column) +
                       " (" + e.column_name + ")";
            },
            [](const IntegralOutOfRange& e) {
                return "integral value out of range at column " + std::to_string(e.column) + ": " +
                       std::to_string(e.value);
            },
            [](const ConversionFailure& e) {
                return "conversion failure at column " + std::to_string(e.column) + ": " + e.message;
            },
            [](const PostgresFailure& e) { return e.message + " (SQLSTATE " + e.sqlstate + ")"; },
            [](const PostgresUnavailable& e) { return "no usable database connection: " + e.message; },
        },
        kind_);
}

} // namespace quorix::db
