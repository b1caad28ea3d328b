#include "test_support.hpp"

#include <cstdlib>
#include <span>
#include <stdexcept>

#include <gtest/gtest.h>

#include "db/sqlite.hpp"
#include "db/tasks.hpp"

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

namespace {

using cli_common::models::Task;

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
    return [&json](std::string_view piece) { json.append(piece); };
}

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

StoreResult<std::optional<Task>> task_by_id(const SharedConnection& conn, std::int64_t id) {
    std::string json;
    const auto found = get_task_by_id(conn, id, json);
    return decode_lookup(found, json);
}

StoreResult<std::optional<Task>> task_by_key(const SharedConnection& conn, std::string_view key) {
    std::string json;
    const auto found = get_task_by_key(conn, key, json);
    return decode_lookup(found, json);
}

StoreResult<std::vector<Task>> all_tasks(const SharedConnection& conn, std::optional<bool> active) {
    std::string json;
    const auto listed = get_all_tasks(conn, active, appending_to(json));
    return decode_list(listed, json);
}

StoreResult<std::vector<Task>> tasks_by_role(const SharedConnection& conn, cli_common::models::Role role,
                                             std::optional<bool> active) {
    std::string json;
    const auto listed = get_tasks_by_role(conn, role, active, appending_to(json));
    return decode_list(listed, json);
}

} // namespace quorix::db::testing
