#pragma once
// Helpers for the store tests: a private temporary directory, a store under
// test together with raw SQL on its database (for setting up and inspecting
// rows behind the store's back), and the store's JSON reads decoded.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <cli_common/models/task.hpp>
#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "db/store_error.hpp"
#include "db/task_store.hpp"

namespace quorix::db::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

using Rows = std::vector<std::vector<std::string>>;

// Runs `sql` to its end on a SQLite connection; fails the current test on any
// error.
void exec(const SharedConnection& conn, const std::string& sql);
// Every row of `sql`, each column rendered as text ("NULL" for NULL).
Rows query(const SharedConnection& conn, const std::string& sql);
// The single integer that `sql` yields.
std::int64_t query_int(const SharedConnection& conn, const std::string& sql);

// The stores the tests run on: PostgreSQL's with its statements sent unnamed,
// or prepared once per connection (quorix_prepared_statements).
enum class StoreKind { sqlite_memory, sqlite_file, postgres, postgres_prepared };

std::string_view name_of(StoreKind kind);
inline void PrintTo(StoreKind kind, std::ostream* out) {
    *out << name_of(kind);
}

// Every store kind that the store tests run on.
std::vector<StoreKind> tested_stores();
// The name of a test of one store kind.
inline std::string store_param_name(const ::testing::TestParamInfo<StoreKind>& info) {
    return std::string(name_of(info.param));
}

// A store under test and its database, reached directly with SQL that both
// databases understand (booleans compared as CAST(active AS INTEGER)).
class TestStore {
public:
    TestStore() = default;
    TestStore(const TestStore&) = delete;
    TestStore& operator=(const TestStore&) = delete;
    virtual ~TestStore() = default;

    [[nodiscard]] virtual StoreKind kind() const = 0;
    [[nodiscard]] bool is_sqlite() const {
        return kind() == StoreKind::sqlite_memory || kind() == StoreKind::sqlite_file;
    }
    TaskStore& store() { return *store_; }
    [[nodiscard]] const SharedStore& shared() const { return store_; }

    // Runs `sql` to its end; fails the current test on any error.
    virtual void exec(const std::string& sql) = 0;
    // Every row of `sql`, each column rendered as text ("NULL" for NULL).
    virtual Rows query(const std::string& sql) = 0;
    // The single integer that `sql` yields.
    std::int64_t query_int(const std::string& sql);

protected:
    SharedStore store_;
};

// A new, empty store of that kind; fails the current test (and returns null)
// when it cannot be opened.
std::unique_ptr<TestStore> open_test_store(StoreKind kind);

// The store's reads decoded with the library's Task readers. The store's JSON
// must be exactly what the library writes for what it decodes to (read back
// and written again it gives the same bytes), and a lookup that finds nothing
// must write nothing; otherwise the current test fails.
StoreResult<std::optional<cli_common::models::Task>> task_by_id(TaskStore& store, std::int64_t id);
StoreResult<std::optional<cli_common::models::Task>> task_by_key(TaskStore& store, std::string_view key);
StoreResult<std::vector<cli_common::models::Task>> all_tasks(TaskStore& store, std::optional<bool> active);
StoreResult<std::vector<cli_common::models::Task>>
tasks_by_role(TaskStore& store, cli_common::models::Role role, std::optional<bool> active);

} // namespace quorix::db::testing
