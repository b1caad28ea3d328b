/*
 * Gives database tests a temporary directory, raw SQL on a SQLite connection, and one TestStore
 * per store kind: SQLite in memory or in a file, and PostgreSQL with or without prepared
 * statements. open_test_store chooses the kind. The lookup and list helpers call a TaskStore
 * method that writes JSON into a string. They then decode it into Task values and check that
 * encoding those values again gives the same text, so a store's output must match the model's
 * serialiser byte for byte. Most problems are recorded as test failures, with fallback values
 * returned so the test can go on.
 */
#include "test_support.hpp"

#include <cstdlib>
#include <span>
#include <stdexcept>

#include <gtest/gtest.h>

#include "db/init_db.hpp"
#include "db/pg_store.hpp"
#include "db/sqlite.hpp"
#include "db/sqlite_store.hpp"
#include "postgres_cluster.hpp"

namespace quorix::db::testing {

using quorix::testing::PgSession;
using quorix::testing::PostgresCluster;

TempDir::TempDir() {
    // mkdtemp swaps the six trailing X's for a unique suffix in place and creates the directory,
    // so the string's buffer ends up holding the new directory's path.
    std::string pattern = (std::filesystem::temp_directory_path() / "quorix-db-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload swallows removal errors, so the destructor does not throw if the
    // directory is already gone.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Runs one or more statements with no row callback. On failure, the message SQLite allocated is
// printed next to the SQL, and sqlite3_free accepts the null left when there is no message.
void exec(const SharedConnection& conn, const std::string& sql) {
    auto guard = conn->lock();
    char* message = nullptr;
    const int rc = sqlite3_exec(guard.handle(), sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message != nullptr ? message : "");
    sqlite3_free(message);
}

// Every column comes back as text, so an integer 42 reads as "42". SQL NULL becomes the string
// "NULL".
Rows query(const SharedConnection& conn, const std::string& sql) {
    auto guard = conn->lock();
    Rows rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(guard.handle(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(guard.handle());
        return rows;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string>& row = rows.emplace_back();
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            // For a NULL column this pointer is null, so the type check below must decide before a
            // std::string is built from it.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            row.emplace_back(sqlite3_column_type(stmt, i) == SQLITE_NULL ? "NULL" : text);
        }
    }
    sqlite3_finalize(stmt);
    return rows;
}

// Needs exactly one row of one column. Anything else records a failure and returns -1. A value
// such as "NULL" makes stoll throw.
std::int64_t query_int(const SharedConnection& conn, const std::string& sql) {
    const auto rows = query(conn, sql);
    if (rows.size() != 1 || rows[0].size() != 1) {
        ADD_FAILURE() << sql << ": expected one value";
        return -1;
    }
    return std::stoll(rows[0][0]);
}

std::string_view name_of(StoreKind kind) {
    switch (kind) {
    case StoreKind::sqlite_memory:
        return "sqlite_memory";
    case StoreKind::sqlite_file:
        return "sqlite_file";
    case StoreKind::postgres:
        return "postgres";
    case StoreKind::postgres_prepared:
        return "postgres_prepared";
    }
    // Reached only for a value outside the enum's named members.
    return "";
}

std::vector<StoreKind> tested_stores() {
    return {StoreKind::sqlite_memory, StoreKind::sqlite_file, StoreKind::postgres,
            StoreKind::postgres_prepared};
}

std::int64_t TestStore::query_int(const std::string& sql) {
    const auto rows = query(sql);
    if (rows.size() != 1 || rows[0].size() != 1) {
        ADD_FAILURE() << sql << ": expected one value";
        return -1;
    }
    return std::stoll(rows[0][0]);
}

namespace {

using cli_common::models::Task;

// In memory, or in a file of a directory of its own.
class SqliteTestStore final : public TestStore {
public:
    explicit SqliteTestStore(StoreKind kind) : kind_(kind) {
        // dir_ is constructed before this body runs, so the file kind can place tasks.db inside
        // it. On failure conn_ stays null, which opened() reports.
        auto opened = kind == StoreKind::sqlite_memory ? init_test_db() : init_db(dir_.file("tasks.db"));
        if (!opened) {
            ADD_FAILURE() << opened.error().to_string();
            return;
        }
        conn_ = std::move(*opened);
        store_ = sqlite_store(conn_);
    }
    [[nodiscard]] bool opened() const { return conn_ != nullptr; }
    [[nodiscard]] StoreKind kind() const override { return kind_; }
    void exec(const std::string& sql) override { testing::exec(conn_, sql); }
    Rows query(const std::string& sql) override { return testing::query(conn_, sql); }

private:
    StoreKind kind_;
    TempDir dir_;
    SharedConnection conn_;
};

// A fresh database of the program's cluster, with a session of its own for
// the raw SQL.
class PostgresTestStore final : public TestStore {
public:
    // url_ is declared before session_, so it is set in time for session_ to connect to the newly
    // created database. That session runs raw SQL separately from the store's own connections. For
    // the prepared kind, the setting is appended to the URL text, with its leading space.
    explicit PostgresTestStore(StoreKind kind)
        : kind_(kind), url_(PostgresCluster::shared().url(PostgresCluster::shared().create_database())),
          session_(url_) {
        const std::string settings =
            kind == StoreKind::postgres_prepared ? " quorix_prepared_statements=on" : "";
        auto opened = open_postgres_store(url_ + settings, 4);
        if (!opened) {
            ADD_FAILURE() << opened.error().to_string();
            return;
        }
        store_ = std::move(opened->store);
    }
    [[nodiscard]] bool opened() const { return store_ != nullptr; }
    [[nodiscard]] StoreKind kind() const override { return kind_; }
    void exec(const std::string& sql) override { session_.exec(sql); }
    Rows query(const std::string& sql) override { return session_.query(sql); }

private:
    StoreKind kind_;
    std::string url_;
    PgSession session_;
};

// A lookup that finds nothing must leave json empty. A found task must parse and encode back to
// the same text. A parse failure records a failure and yields nullopt, just like a task that was
// not found.
StoreResult<std::optional<Task>> decode_lookup(const StoreResult<bool>& found, const std::string& json) {
    if (!found) {
        return tl::unexpected(found.error());
    }
    if (!*found) {
        EXPECT_EQ(json, "") << "a lookup that found nothing wrote";
        return std::nullopt;
    }
    auto task = Task::from_json(json);
    if (!task) {
        ADD_FAILURE() << json << ": " << task.error().detail();
        return std::nullopt;
    }
    EXPECT_EQ(cli_common::models::to_json(*task), json);
    return std::move(*task);
}

// A list's pieces, gathered into one text.
TextSink appending_to(std::string& json) {
    // The lambda captures json by reference, so the sink must not outlive the string. That holds
    // here because each list call finishes before its string goes out of scope.
    return [&json](std::string_view piece) { json.append(piece); };
}

// Pieces may arrive in several calls. Once joined, they must parse as a task array and write back
// identically. A parse failure gives an empty vector.
StoreResult<std::vector<Task>> decode_list(const StoreResult<void>& listed, const std::string& json) {
    if (!listed) {
        return tl::unexpected(listed.error());
    }
    auto tasks = cli_common::models::tasks_from_json(json);
    if (!tasks) {
        ADD_FAILURE() << json << ": " << tasks.error().detail();
        return std::vector<Task>();
    }
    std::string again;
    cli_common::models::write_json(again, std::span<const Task>(*tasks));
    EXPECT_EQ(again, json);
    return std::move(*tasks);
}

} // namespace

// Returns nullptr when opening failed, after a failure has already been recorded, so callers must
// check the pointer before use.
std::unique_ptr<TestStore> open_test_store(StoreKind kind) {
    switch (kind) {
    case StoreKind::sqlite_memory:
    case StoreKind::sqlite_file: {
        auto store = std::make_unique<SqliteTestStore>(kind);
        return store->opened() ? std::move(store) : nullptr;
    }
    case StoreKind::postgres:
    case StoreKind::postgres_prepared: {
        auto store = std::make_unique<PostgresTestStore>(kind);
        return store->opened() ? std::move(store) : nullptr;
    }
    }
    // Reached only for a kind outside the enum's named members.
    ADD_FAILURE() << "no such store";
    return nullptr;
}

StoreResult<std::optional<Task>> task_by_id(TaskStore& store, std::int64_t id) {
    std::string json;
    const auto found = store.get_task_by_id(id, json);
    return decode_lookup(found, json);
}

StoreResult<std::optional<Task>> task_by_key(TaskStore& store, std::string_view key) {
    std::string json;
    const auto found = store.get_task_by_key(key, json);
    return decode_lookup(found, json);
}

StoreResult<std::vector<Task>> all_tasks(TaskStore& store, std::optional<bool> active) {
    std::string json;
    const auto listed = store.get_all_tasks(active, appending_to(json));
    return decode_list(listed, json);
}

StoreResult<std::vector<Task>> tasks_by_role(TaskStore& store, cli_common::models::Role role,
                                             std::optional<bool> active) {
    std::string json;
    const auto listed = store.get_tasks_by_role(role, active, appending_to(json));
    return decode_list(listed, json);
}

} // namespace quorix::db::testing
