#pragma once
// Helpers for the store tests: a private temporary directory and raw SQL
// access to a store's connection (under its lock), for setting up and
// inspecting rows behind the store's back.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "db/connection.hpp"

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

} // namespace quorix::db::testing
