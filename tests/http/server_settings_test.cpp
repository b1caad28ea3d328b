// The limits and deadlines the binary serves with: the defaults of
// ServerSettings. What each one does is tested with settings of the tests'
// own (deadline_test.cpp, server_test.cpp); these are the values themselves.

#include "http/server_settings.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace quorix::http {
namespace {

TEST(ServerSettings, DefaultsAreTheServedLimitsAndDeadlines) {
    const ServerSettings defaults;
    struct Row {
        const char* name;
        std::int64_t value;
        std::int64_t expected;
    };
    const std::vector<Row> rows = {
        {"head deadline, ms", defaults.head_timeout.count(), 30'000},
        {"body deadline, ms", defaults.body_timeout.count(), 30'000},
        {"write deadline, ms", defaults.write_timeout.count(), 30'000},
        {"minimum answer rate, bytes a second", static_cast<std::int64_t>(defaults.min_write_rate), 240},
        {"grace before the minimum rate, ms", defaults.min_write_rate_grace.count(), 5'000},
        {"budget of unsent answers, bytes", static_cast<std::int64_t>(defaults.unsent_answer_budget),
         256 << 20},
        {"linger, ms", defaults.linger.count(), 1'000},
        {"head limit, bytes", static_cast<std::int64_t>(defaults.head_limit), 417'792},
        {"header fields", static_cast<std::int64_t>(defaults.max_header_fields), 100},
        {"target length, bytes", static_cast<std::int64_t>(defaults.max_target_length), 65'534},
        {"body limit, bytes", static_cast<std::int64_t>(defaults.body_limit), 2'097'152},
        {"answers batched", defaults.batch_answers ? 1 : 0, 1},
        {"blocking threads", defaults.blocking_threads, 0},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.value, row.expected) << row.name;
    }
}

} // namespace
} // namespace quorix::http
