#pragma once
// Helpers for the store tests: a private temporary directory, raw SQL access
// to a store's connection (under its lock) for setting up and inspecting rows
// behind the store's back, and the store's JSON reads decoded.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cli_common/models/task.hpp>

#include "db/connection.hpp"
#include "db/store_error.hpp"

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

// Runs `sql` to its end; fails the current test on any error.
void exec(const SharedConnection& conn, const std::string& sql);

// Every row of `sql`, each column rendered as text ("NULL" for NULL).
std::vector<std::vector<std::string>> query(const SharedConnection& conn, const std::string& sql);

// The single integer that `sql` yields.
std::int64_t query_int(const SharedConnection& conn, const std::string& sql);

// The store's reads decoded with the library's Task readers. The store's JSON
// must be exactly what the library writes for what it decodes to (read back
// and written again it gives the same bytes), and a lookup that finds nothing
// must write nothing; otherwise the current test fails.
StoreResult<std::optional<cli_common::models::Task>> task_by_id(const SharedConnection& conn,
                                                                std::int64_t id);
StoreResult<std::optional<cli_common::models::Task>> task_by_key(const SharedConnection& conn,
                                                                 std::string_view key);
StoreResult<std::vector<cli_common::models::Task>> all_tasks(const SharedConnection& conn,
                                                             std::optional<bool> active);
StoreResult<std::vector<cli_common::models::Task>>
tasks_by_role(const SharedConnection& conn, cli_common::models::Role role, std::optional<bool> active);

} // namespace quorix::db::testing
