#pragma once
// An application on a fresh in-memory store, with helpers to send requests,
// reach the store directly and compare answers whose creation time is "now".

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "db/init_db.hpp"
#include "db/sqlite.hpp"
#include "db/sqlite_store.hpp"
#include "handlers/app.hpp"
#include "observed.hpp"

namespace quorix::testing {

// The creation time seeded rows get, so their JSON is known byte for byte.
inline constexpr std::string_view fixed_time = "1718000000";

inline Observed ok(std::string body, unsigned status = 200) {
    return Observed{status, regular({json_type}), std::move(body), {}};
}
inline Observed bare(unsigned status) {
    return Observed{status, regular(), "", {}};
}
inline Observed text(unsigned status, std::string body) {
    return Observed{status, regular({text_type}), std::move(body), {}};
}

inline std::uint64_t now_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

class AppTest : public ::testing::Test {
protected:
    AppTest() : conn_(open()), app_(create_app(db::sqlite_store(conn_))) {}

    static db::SharedConnection open() {
        auto conn = db::init_test_db();
        EXPECT_TRUE(conn.has_value());
        return conn ? *conn : nullptr;
    }

    // Sends a request; a "created_at" within the request's time window is
    // written as NOW, so tables can state the whole expected body.
    Observed send(std::string_view method, std::string_view target, std::string_view body = {},
                  std::optional<std::string_view> content_type = "application/json", bool too_large = false) {
        const auto before = now_seconds();
        auto observed = observe(app_(http::Request{method, target, content_type, body, too_large}));
        const auto after = now_seconds();
        normalize_time(observed.body, before, after);
        return observed;
    }

    // Runs SQL on the store's own connection, under its lock.
    void exec(const std::string& sql) {
        const auto guard = conn_->lock();
        char* error = nullptr;
        const int rc = sqlite3_exec(guard.handle(), sql.c_str(), nullptr, nullptr, &error);
        EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error ? error : "");
        sqlite3_free(error);
    }

    std::string query_text(const std::string& sql) {
        const auto guard = conn_->lock();
        sqlite3_stmt* stmt = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(guard.handle(), sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(stmt, 0);
            out = text ? reinterpret_cast<const char*>(text) : "NULL";
        }
        sqlite3_finalize(stmt);
        return out;
    }

    // Gives every stored row the fixed creation time.
    void fix_times() { exec("UPDATE tasks SET created_at = " + std::string(fixed_time)); }

    static void normalize_time(std::string& body, std::uint64_t before, std::uint64_t after) {
        constexpr std::string_view field = "\"created_at\":";
        for (auto at = body.find(field); at != std::string::npos; at = body.find(field, at + 1)) {
            const auto start = at + field.size();
            auto end = start;
            while (end < body.size() && body[end] >= '0' && body[end] <= '9') {
                ++end;
            }
            if (end == start) {
                continue;
            }
            const auto value = std::stoull(body.substr(start, end - start));
            if (value >= before && value <= after) {
                body.replace(start, end - start, "NOW");
            }
        }
    }

    db::SharedConnection conn_;
    http::Application app_;
};

} // namespace quorix::testing
