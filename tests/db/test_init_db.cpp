// Opening the store: schema, connection settings, persistence and the
// errors of a failed open.

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/init_db.hpp"
#include "db/sqlite.hpp"
#include "test_support.hpp"

namespace quorix::db {
namespace {

using testing::exec;
using testing::query;
using testing::query_int;
using testing::TempDir;
using Rows = std::vector<std::vector<std::string>>;

const std::string insert_row =
    "INSERT INTO tasks (name, role, key, address, hash, created_at, typename, json_data) "
    "VALUES ('n', 'ROOT', ?1, 'a', 'h', 1, 'AbortTask', '{}')";

// Inserts a row with the given key through the store's own statement layer.
StoreResult<bool> insert_key(const SharedConnection& conn, const std::string& key) {
    auto guard = conn->lock();
    auto stmt = Statement::prepare(guard.handle(), insert_row);
    if (!stmt) {
        return tl::unexpected(stmt.error());
    }
    stmt->bind(1, std::string_view(key));
    return stmt->step();
}

// The two ways of opening a store, so that every schema check runs on both.
struct StoreKind {
    const char* name;
    std::function<StoreResult<SharedConnection>(const TempDir&)> open;
};

void PrintTo(const StoreKind& kind, std::ostream* out) {
    *out << kind.name;
}

class SchemaTest : public ::testing::TestWithParam<StoreKind> {
protected:
    TempDir dir;
};

TEST_P(SchemaTest, CreatesTheTableAndAllThreeIndexes) {
    auto conn = GetParam().open(dir);
    ASSERT_TRUE(conn) << conn.error().to_string();

    // Every statement of the batch ran, not only the first one.
    EXPECT_EQ(query(*conn, "SELECT type, name, tbl_name FROM sqlite_master ORDER BY type, name"),
              (Rows{{"index", "idx_key", "tasks"},
                    {"index", "idx_role", "tasks"},
                    {"index", "idx_typename", "tasks"},
                    {"index", "sqlite_autoindex_tasks_1", "tasks"},
                    {"table", "sqlite_sequence", "sqlite_sequence"},
                    {"table", "tasks", "tasks"}}));
    EXPECT_EQ(query(*conn, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('tasks')"),
              (Rows{{"id", "INTEGER", "0", "NULL", "1"},
                    {"name", "TEXT", "1", "NULL", "0"},
                    {"description", "TEXT", "0", "NULL", "0"},
                    {"role", "TEXT", "1", "NULL", "0"},
                    {"key", "TEXT", "1", "NULL", "0"},
                    {"address", "TEXT", "1", "NULL", "0"},
                    {"hash", "TEXT", "1", "NULL", "0"},
                    {"active", "BOOLEAN", "1", "1", "0"},
                    {"created_at", "INTEGER", "1", "NULL", "0"},
                    {"min_approvals", "INTEGER", "1", "1", "0"},
                    {"typename", "TEXT", "1", "NULL", "0"},
                    {"json_data", "TEXT", "1", "NULL", "0"}}));
    EXPECT_EQ(query(*conn, "SELECT name FROM pragma_index_info('idx_role')"), (Rows{{"role"}}));
    EXPECT_EQ(query(*conn, "SELECT name FROM pragma_index_info('idx_typename')"), (Rows{{"typename"}}));
    EXPECT_EQ(query(*conn, "SELECT name FROM pragma_index_info('idx_key')"), (Rows{{"key"}}));
    EXPECT_EQ(query_int(*conn, "SELECT count(*) FROM tasks"), 0);
}

TEST_P(SchemaTest, OpensWithTheFixedConnectionSettings) {
    auto conn = GetParam().open(dir);
    ASSERT_TRUE(conn) << conn.error().to_string();
    EXPECT_EQ(query_int(*conn, "PRAGMA busy_timeout"), 5000);
    auto guard = (*conn)->lock();
    // Multi-thread mode: the connection has no mutex of its own.
    EXPECT_EQ(sqlite3_db_mutex(guard.handle()), nullptr);
    EXPECT_EQ(sqlite3_db_readonly(guard.handle(), "main"), 0);
}

TEST_P(SchemaTest, IdsAreNeverReused) {
    auto conn = GetParam().open(dir);
    ASSERT_TRUE(conn) << conn.error().to_string();
    for (const char* key : {"k1", "k2", "k3"}) {
        ASSERT_TRUE(insert_key(*conn, key));
    }
    exec(*conn, "DELETE FROM tasks WHERE id = 3");
    ASSERT_TRUE(insert_key(*conn, "k4"));
    EXPECT_EQ(query(*conn, "SELECT id, key FROM tasks ORDER BY id"),
              (Rows{{"1", "k1"}, {"2", "k2"}, {"4", "k4"}}));
}

TEST_P(SchemaTest, DuplicateKeyIsSQLitesUniqueConstraintFailure) {
    auto conn = GetParam().open(dir);
    ASSERT_TRUE(conn) << conn.error().to_string();
    ASSERT_TRUE(insert_key(*conn, "same"));

    auto second = insert_key(*conn, "same");
    ASSERT_FALSE(second);
    const auto* failure = second.error().as<SqliteFailure>();
    ASSERT_NE(failure, nullptr) << second.error().to_string();
    EXPECT_EQ(failure->code, SQLITE_CONSTRAINT);
    EXPECT_EQ(failure->extended_code, 2067);
    EXPECT_EQ(failure->message, "UNIQUE constraint failed: tasks.key");
    EXPECT_EQ(query(*conn, "SELECT id, key FROM tasks"), (Rows{{"1", "same"}}));

    // Extended result codes are on: sqlite3_step itself reports 2067.
    auto guard = (*conn)->lock();
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(guard.handle(), insert_row.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    sqlite3_bind_text(stmt, 1, "same", -1, SQLITE_STATIC);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_CONSTRAINT_UNIQUE);
    sqlite3_finalize(stmt);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, SchemaTest,
    ::testing::Values(StoreKind{"memory", [](const TempDir&) { return init_test_db(); }},
                      StoreKind{"file", [](const TempDir& dir) { return init_db(dir.file("new.db")); }},
                      StoreKind{"uri",
                                [](const TempDir& dir) {
                                    return init_db("file:" + dir.file("uri.db") + "?mode=rwc");
                                }},
                      StoreKind{"temporary", [](const TempDir&) { return init_db(""); }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(InitDb, CreatesTheFileAndKeepsRowsAcrossRestarts) {
    TempDir dir;
    const std::string path = dir.file("app.db");
    ASSERT_FALSE(std::filesystem::exists(path));

    Rows schema_before;
    {
        auto conn = init_db(path);
        ASSERT_TRUE(conn) << conn.error().to_string();
        EXPECT_TRUE(std::filesystem::exists(path));
        ASSERT_TRUE(insert_key(*conn, "kept-1"));
        ASSERT_TRUE(insert_key(*conn, "kept-2"));
        schema_before = query(*conn, "SELECT type, name, rootpage, sql FROM sqlite_master ORDER BY name");
    } // the last reference goes: the connection closes

    auto again = init_db(path);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(query(*again, "SELECT id, key FROM tasks ORDER BY id"),
              (Rows{{"1", "kept-1"}, {"2", "kept-2"}}));
    EXPECT_EQ(query(*again, "SELECT type, name, rootpage, sql FROM sqlite_master ORDER BY name"),
              schema_before);
    ASSERT_TRUE(insert_key(*again, "kept-3"));
    EXPECT_EQ(query_int(*again, "SELECT max(id) FROM tasks"), 3);
}

TEST(InitTestDb, StoresArePrivateAndIndependent) {
    auto first = init_test_db();
    auto second = init_test_db();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    ASSERT_TRUE(insert_key(*first, "only-in-first"));
    EXPECT_EQ(query_int(*first, "SELECT count(*) FROM tasks"), 1);
    EXPECT_EQ(query_int(*second, "SELECT count(*) FROM tasks"), 0);
}

TEST(InitDb, KeepsAnExistingTableOfAnotherLayout) {
    TempDir dir;
    const std::string path = dir.file("other.db");
    {
        auto conn = init_db(path);
        ASSERT_TRUE(conn);
        exec(*conn, "DROP TABLE tasks; CREATE TABLE tasks (id INTEGER PRIMARY KEY, role TEXT, key TEXT, "
                    "typename TEXT, extra TEXT); INSERT INTO tasks (role, key, typename, extra) "
                    "VALUES ('ROOT', 'k', 't', 'x')");
    }
    auto conn = init_db(path);
    ASSERT_TRUE(conn) << conn.error().to_string();
    EXPECT_EQ(query(*conn, "SELECT role, key, typename, extra FROM tasks"), (Rows{{"ROOT", "k", "t", "x"}}));
}

struct OpenFailure {
    const char* name;
    std::function<std::string(const TempDir&)> prepare; // returns the path to open
    int code;
    std::function<std::string(const std::string&)> message;
    bool sql_input = false; // else an SQLite failure
};

void PrintTo(const OpenFailure& failure, std::ostream* out) {
    *out << failure.name;
}

class OpenFailureTest : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(OpenFailureTest, ReturnsTheStoreError) {
    TempDir dir;
    const std::string path = GetParam().prepare(dir);
    auto conn = init_db(path);
    ASSERT_FALSE(conn);
    if (GetParam().sql_input) {
        const auto* input = conn.error().as<SqlInput>();
        ASSERT_NE(input, nullptr) << conn.error().to_string();
        EXPECT_EQ(input->code, GetParam().code);
        EXPECT_EQ(input->message, GetParam().message(path));
    } else {
        const auto* failure = conn.error().as<SqliteFailure>();
        ASSERT_NE(failure, nullptr) << conn.error().to_string();
        EXPECT_EQ(failure->code, GetParam().code);
        EXPECT_EQ(failure->message, GetParam().message(path));
    }
    EXPECT_NE(conn.error().to_string().find(GetParam().message(path)), std::string::npos)
        << conn.error().to_string();
}

INSTANTIATE_TEST_SUITE_P(
    Paths, OpenFailureTest,
    ::testing::Values(
        OpenFailure{"missing_directory", [](const TempDir& dir) { return dir.file("missing/app.db"); },
                    SQLITE_CANTOPEN,
                    [](const std::string& path) { return "unable to open database file: " + path; }},
        OpenFailure{"directory_itself", [](const TempDir& dir) { return dir.path().string(); },
                    SQLITE_CANTOPEN,
                    [](const std::string& path) { return "unable to open database file: " + path; }},
        OpenFailure{"not_a_database",
                    [](const TempDir& dir) {
                        const std::string path = dir.file("text.db");
                        std::ofstream(path) << std::string(4096, 'x');
                        return path;
                    },
                    SQLITE_NOTADB, [](const std::string&) { return std::string("file is not a database"); }},
        OpenFailure{"table_without_an_indexed_column",
                    [](const TempDir& dir) {
                        const std::string path = dir.file("old.db");
                        sqlite3* db = nullptr;
                        sqlite3_open(path.c_str(), &db);
                        sqlite3_exec(db, "CREATE TABLE tasks (id INTEGER PRIMARY KEY, name TEXT)", nullptr,
                                     nullptr, nullptr);
                        sqlite3_close(db);
                        return path;
                    },
                    SQLITE_ERROR, [](const std::string&) { return std::string("no such column: role"); },
                    true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ExecuteBatch, RunsStatementsInOrderAndStopsAtTheFirstFailure) {
    auto conn = init_test_db();
    ASSERT_TRUE(conn);
    const std::string batch = "\n CREATE TABLE a (x);\n INSERT INTO a VALUES (1);\n"
                              " INSERT INTO a VALUES (2) garbage;\n INSERT INTO a VALUES (3)\n";
    StoreResult<void> result;
    {
        auto guard = (*conn)->lock();
        result = execute_batch(guard.handle(), batch);
    }
    ASSERT_FALSE(result);
    const auto* input = result.error().as<SqlInput>();
    ASSERT_NE(input, nullptr) << result.error().to_string();
    EXPECT_EQ(input->code, SQLITE_ERROR);
    EXPECT_EQ(input->message, "near \"garbage\": syntax error");
    // The SQL is the text handed to SQLite for the failing statement, and the
    // offset points at the offending token inside it.
    EXPECT_TRUE(input->sql.starts_with("\n INSERT INTO a VALUES (2) garbage;")) << input->sql;
    ASSERT_GE(input->offset, 0);
    EXPECT_TRUE(input->sql.substr(static_cast<std::size_t>(input->offset)).starts_with("garbage"));
    // Autocommit: what ran before the failure stays.
    EXPECT_EQ(query(*conn, "SELECT x FROM a"), (Rows{{"1"}}));
}

TEST(ExecuteBatch, AcceptsEmptyStatementsAndTrailingBlanks) {
    auto conn = init_test_db();
    ASSERT_TRUE(conn);
    {
        auto guard = (*conn)->lock();
        ASSERT_TRUE(
            execute_batch(guard.handle(), " ; CREATE TABLE b (y);; -- note\n INSERT INTO b VALUES (7) \n\n"));
        ASSERT_TRUE(execute_batch(guard.handle(), ""));
    }
    EXPECT_EQ(query(*conn, "SELECT y FROM b"), (Rows{{"7"}}));
}

} // namespace
} // namespace quorix::db
