// Many threads on one shared connection: every operation serialises on the
// connection's lock, so the table ends up holding exactly what the threads'
// own bookkeeping says. Meant to run under ThreadSanitizer as well.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/init_db.hpp"
#include "db/tasks.hpp"
#include "test_support.hpp"

namespace quorix::db {
namespace {

using cli_common::models::Role;
using cli_common::models::TaskType;
namespace models = cli_common::models;

struct Expected {
    std::string name;
    Role role;
    bool active;
    friend bool operator==(const Expected&, const Expected&) = default;
};

TaskFields fields_of(const std::string& key, const Expected& e, const TaskType& data) {
    return TaskFields{.name = e.name,
                      .description = std::nullopt,
                      .role = e.role,
                      .key = key,
                      .address = "0xaddr",
                      .hash = "0xhash",
                      .active = e.active,
                      .min_approvals = 2,
                      .data = data};
}

TEST(TasksConcurrency, MixedOperationsFromEightThreadsLeaveExactlyTheExpectedRows) {
    auto opened = init_test_db();
    ASSERT_TRUE(opened) << opened.error().to_string();
    const SharedConnection conn = *opened;

    constexpr int thread_count = 8;
    constexpr int iterations = 60;
    const TaskType data = models::MintToken{.amount = "100", .recipient = "0xr"};
    std::vector<std::map<std::string, Expected>> expected(thread_count);
    std::atomic<int> shared_key_wins{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            std::map<std::string, Expected>& mine = expected[static_cast<std::size_t>(t)];
            // Every thread races for the same key once; exactly one may win.
            const Expected shared{"shared", Role::ROOT, true};
            if (auto won = create_task(conn, fields_of("shared", shared, data))) {
                ++shared_key_wins;
                mine["shared"] = shared;
            } else {
                EXPECT_EQ(won.error().extended_code, 2067) << won.error().to_string();
            }
            for (int i = 0; i < iterations; ++i) {
                // Characters, not one-character strings: g++ 12 warns falsely (-Wrestrict) on
                // "x" + std::string.
                const std::string key = 't' + std::to_string(t) + '-' + std::to_string(i);
                Expected e{"task " + key, static_cast<Role::Value>((t + i) % static_cast<int>(Role::count)),
                           true};
                auto id = create_task(conn, fields_of(key, e, data));
                ASSERT_TRUE(id) << id.error().to_string();
                auto read = testing::task_by_id(conn, *id);
                ASSERT_TRUE(read && read->has_value());
                EXPECT_EQ((*read)->key, key);
                mine[key] = e;

                switch (i % 4) {
                case 1:
                    e.name = "renamed " + key;
                    e.role = Role::PAUSER_ROLE;
                    EXPECT_EQ(update_task(conn, *id, fields_of(key, e, data)).value_or(false), true);
                    mine[key] = e;
                    break;
                case 2:
                    EXPECT_EQ(deactivate_task(conn, *id).value_or(false), true);
                    mine[key].active = false;
                    break;
                case 3:
                    EXPECT_EQ(delete_task(conn, *id).value_or(false), true);
                    mine.erase(key);
                    break;
                default:
                    break;
                }
                if (i % 10 == 0) {
                    EXPECT_TRUE(testing::all_tasks(conn, true));
                    EXPECT_TRUE(testing::tasks_by_role(conn, e.role, std::nullopt));
                    EXPECT_TRUE(testing::task_by_key(conn, key));
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    EXPECT_EQ(shared_key_wins.load(), 1);
    std::map<std::string, Expected> all_expected;
    for (const auto& mine : expected) {
        all_expected.insert(mine.begin(), mine.end());
    }
    auto tasks = testing::all_tasks(conn, std::nullopt);
    ASSERT_TRUE(tasks) << tasks.error().to_string();
    std::map<std::string, Expected> actual;
    std::uint64_t previous_id = 0;
    for (const cli_common::models::Task& task : *tasks) {
        EXPECT_GT(task.id, previous_id);
        previous_id = task.id;
        EXPECT_EQ(task.data, data);
        actual[task.key] = Expected{task.name, task.role, task.active};
    }
    EXPECT_EQ(actual.size(), tasks->size()); // keys are unique
    EXPECT_EQ(actual, all_expected);
    // Every successful insert took a fresh id; the failed ones took none.
    EXPECT_EQ(testing::query_int(conn, "SELECT seq FROM sqlite_sequence WHERE name = 'tasks'"),
              thread_count * iterations + 1);
}

} // namespace
} // namespace quorix::db
