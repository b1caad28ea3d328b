#include "test_support.hpp"

#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "db/sqlite.hpp"

namespace quorix::db::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorix-db-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void exec(const SharedConnection& conn, const std::string& sql) {
    auto guard = conn->lock();
    char* message = nullptr;
    const int rc = sqlite3_exec(guard.handle(), sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message != nullptr ? message : "");
    sqlite3_free(message);
}

std::vector<std::vector<std::string>> query(const SharedConnection& conn, const std::string& sql) {
    auto guard = conn->lock();
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(guard.handle(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(guard.handle());
        return rows;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string>& row = rows.emplace_back();
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            row.emplace_back(sqlite3_column_type(stmt, i) == SQLITE_NULL ? "NULL" : text);
        }
    }
    sqlite3_finalize(stmt);
    return rows;
}

std::int64_t query_int(const SharedConnection& conn, const std::string& sql) {
    const auto rows = query(conn, sql);
    if (rows.size() != 1 || rows[0].size() != 1) {
        ADD_FAILURE() << sql << ": expected one value";
        return -1;
    }
    return std::stoll(rows[0][0]);
}

} // namespace quorix::db::testing
