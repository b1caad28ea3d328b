// Many threads on one store: SQLite's operations serialise on the
// connection's lock, PostgreSQL's run on a pool of connections, and either
// way the table ends up holding exactly what the threads' own bookkeeping
// says. Meant to run under ThreadSanitizer as well.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/task_store.hpp"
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

class TasksConcurrency : public ::testing::TestWithParam<testing::StoreKind> {};

// Where SQLite keeps its file changes nothing here but the time its syncs take.
INSTANTIATE_TEST_SUITE_P(Stores, TasksConcurrency,
                         ::testing::Values(testing::StoreKind::sqlite_memory, testing::StoreKind::postgres,
                                           testing::StoreKind::postgres_prepared),
                         testing::store_param_name);

TEST_P(TasksConcurrency, MixedOperationsFromEightThreadsLeaveExactlyTheExpectedRows) {
    const auto db = testing::open_test_store(GetParam());
    ASSERT_NE(db, nullptr);
    TaskStore& store = db->store();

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
            if (auto won = store.create_task(fields_of("shared", shared, data))) {
                ++shared_key_wins;
                mine["shared"] = shared;
            } else {
                const auto* sqlite = won.error().as<SqliteFailure>();
                const auto* postgres = won.error().as<PostgresFailure>();
                EXPECT_TRUE((sqlite != nullptr && sqlite->extended_code == 2067) ||
                            (postgres != nullptr && postgres->sqlstate == "23P01"))
                    << won.error().to_string();
            }
            for (int i = 0; i < iterations; ++i) {
                // Characters, not one-character strings: g++ 12 warns falsely (-Wrestrict) on
                // "x" + std::string.
                const std::string key = 't' + std::to_string(t) + '-' + std::to_string(i);
                Expected e{"task " + key, static_cast<Role::Value>((t + i) % static_cast<int>(Role::count)),
                           true};
                auto id = store.create_task(fields_of(key, e, data));
                ASSERT_TRUE(id) << id.error().to_string();
                auto read = testing::task_by_id(store, *id);
                ASSERT_TRUE(read && read->has_value());
                EXPECT_EQ((*read)->key, key);
                mine[key] = e;

                switch (i % 4) {
                case 1:
                    e.name = "renamed " + key;
                    e.role = Role::PAUSER_ROLE;
                    EXPECT_EQ(store.update_task(*id, fields_of(key, e, data)).value_or(false), true);
                    mine[key] = e;
                    break;
                case 2:
                    EXPECT_EQ(store.deactivate_task(*id).value_or(false), true);
                    mine[key].active = false;
                    break;
                case 3:
                    EXPECT_EQ(store.delete_task(*id).value_or(false), true);
                    mine.erase(key);
                    break;
                default:
                    break;
                }
                if (i % 10 == 0) {
                    EXPECT_TRUE(testing::all_tasks(store, true));
                    EXPECT_TRUE(testing::tasks_by_role(store, e.role, std::nullopt));
                    EXPECT_TRUE(testing::task_by_key(store, key));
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
    auto tasks = testing::all_tasks(store, std::nullopt);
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
    // Every successful insert took a fresh id. The failed ones took none in
    // SQLite; in PostgreSQL an insert that reached the key's constraint (two
    // of one key at the same moment) used one up.
    if (db->is_sqlite()) {
        EXPECT_EQ(db->query_int("SELECT seq FROM sqlite_sequence WHERE name = 'tasks'"),
                  thread_count * iterations + 1);
    } else {
        const std::int64_t last = db->query_int("SELECT last_value FROM tasks_id_seq");
        EXPECT_GE(last, thread_count * iterations + 1);
        EXPECT_LE(last, thread_count * iterations + thread_count);
    }
}

} // namespace
} // namespace quorix::db
