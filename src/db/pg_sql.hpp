#pragma once
// The PostgreSQL store's SQL, generated once from the column table
// (db/task_columns.hpp): the schema, the statements of the eight
// operations and those of the copy of a SQLite file. Parameters are $1, $2, ... in the order
// put_written_values hands the values (db/task_values.hpp); lists come in ascending id.

#include <cstdint>
#include <string>

namespace quorix::db {

struct PgSql {
    // One row, one boolean: whether the table and every index exist.
    std::string schema_present;
    // Creates what is missing, under a transaction-scoped advisory lock so
    // that servers starting at once against an empty database take turns.
    std::string create_schema;

    // Returns the new id, or no row when the key is taken.
    std::string insert;
    std::string update; // the id after the written values
    std::string remove;
    std::string deactivate;

    std::string select_all;
    std::string select_all_by_active;  // $1 active
    std::string select_by_id;          // $1 id
    std::string select_by_key;         // $1 key
    std::string select_by_role;        // $1 role
    std::string select_by_role_active; // $1 role, $2 active

    // The copy of a SQLite file (db/pg_copy.cpp), in one transaction:
    std::string lock_for_copy; // no other writer until it commits
    std::string holds_tasks;   // one row, one boolean
    // One row: the last id the identity handed out, NULL when it never did.
    std::string identity_used;
    std::string set_identity; // $1: the largest id used; the next is the one after
    std::string copy_tasks;   // every column in table order, in COPY's binary format
};

// The key of the advisory lock around the schema's creation: "quorix" in ASCII.
inline constexpr std::int64_t schema_lock_key = 0x71756f726978;

const PgSql& pg_sql();

} // namespace quorix::db
