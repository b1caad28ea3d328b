// The store operations on the tasks table, through the store interface, on
// every store (SQLite in memory and in a file, PostgreSQL): stored column
// values, lookups, filters, writes by id, the unique key; and rows that
// cannot be read back. The reads answer JSON, which the tests decode with the
// library's Task readers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/task_columns.hpp"
#include "db/task_store.hpp"
#include "test_support.hpp"

namespace quorix::db {
namespace {

using cli_common::models::Role;
using cli_common::models::Task;
using cli_common::models::TaskType;
using testing::all_tasks;
using testing::open_test_store;
using testing::Rows;
using testing::StoreKind;
using testing::task_by_id;
using testing::task_by_key;
using testing::tasks_by_role;
using testing::TestStore;
namespace models = cli_common::models;

// Whole seconds since the Unix epoch from the wall clock, truncated by duration_cast. Tests read
// it just before and just after a create, so that created_at can be checked to fall inside that
// bracket.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Default data of every Draft. Its stored form is the JSON
// {"AbortTask":{"key_to_abort":"task-0001"}}: the variant's name wraps its fields.
const TaskType abort_data = models::AbortTask{.key_to_abort = "task-0001"};
// Used by the "described" case. The expected json_data keeps this field order and writes min_fee
// and max_fee as JSON strings.
const TaskType fee_data = models::SetFeeSettings{
    .enabled = true, .vip_rate = 5, .default_rate = 10, .min_fee = "1", .max_fee = "100"};
// The role nested inside the task data is written into the JSON by its name, "BURN_ADMIN_ROLE",
// just as the role column is.
const TaskType admin_data =
    models::SetAdminRole{.account = "0x01", .role = Role::BURN_ADMIN_ROLE, .enable = false};

// A task's fields with the values the tests vary; the texts are owned here so
// that a TaskFields can point at them.
struct Draft {
    // draft() replaces this with "task " followed by the key.
    std::string name = "task";
    // Left empty, the description is stored as SQL NULL. An engaged but empty string is stored as
    // text instead.
    std::optional<std::string> description;
    Role role = Role::ROOT;
    std::string key = "key";
    std::string address = "0x1111111111111111111111111111111111111111";
    std::string hash = "0xabcdef";
    bool active = true;
    // As a uint8_t it holds 0 to 255. The tamper cases show that stored values outside that range,
    // such as 256 or -1, fail to read back.
    std::uint8_t min_approvals = 1;
    TaskType data = abort_data;

    // The returned views point into this Draft's strings. The TaskFields must therefore be used
    // before the Draft is destroyed or its texts are reassigned. An absent description stays
    // nullopt rather than becoming an empty view.
    [[nodiscard]] TaskFields fields() const {
        return TaskFields{.name = name,
                          .description =
                              description ? std::optional<std::string_view>(*description) : std::nullopt,
                          .role = role,
                          .key = key,
                          .address = address,
                          .hash = hash,
                          .active = active,
                          .min_approvals = min_approvals,
                          .data = data};
    }
};

// Builds the name from the key before moving the key, since the moved-from string would otherwise
// feed the name. For example, draft("r1") gives name "task r1", key "r1", role ROOT and active
// true.
Draft draft(std::string key, Role role = Role::ROOT, bool active = true) {
    Draft d;
    d.name = "task " + key;
    d.key = std::move(key);
    d.role = role;
    d.active = active;
    return d;
}

// The value of a successful operation; a failure fails the test.
template <typename T> T ok(StoreResult<T> result) {
    // Uses EXPECT rather than ASSERT so the test keeps running. gtest evaluates the streamed
    // error() only when the check fails, so error() is never called on a value.
    EXPECT_TRUE(result) << result.error().to_string();
    // On failure this returns a value-initialised T (0, false, nullopt or an empty vector), which
    // the caller's own comparison then also reports.
    return result ? std::move(*result) : T{};
}

// The error of a failed operation; a success fails the test.
template <typename T> StoreError failure(const StoreResult<T>& result) {
    EXPECT_FALSE(result);
    // An unexpected success yields a PostgresUnavailable error whose text says so. The caller's
    // checks on the error's kind then fail instead of reading a missing error.
    return result ? StoreError(PostgresUnavailable{"the operation succeeded"}) : result.error();
}

// A second row with a taken key: SQLite's unique constraint, or PostgreSQL's
// exclusion constraint on the key (which its insert also reports when it
// finds the key taken before inserting).
void expect_key_taken(const TestStore& db, const StoreError& error) {
    // Each backend reports the conflict in its own error type, so the expected details depend on
    // the store kind.
    if (db.is_sqlite()) {
        const auto* sqlite = error.as<SqliteFailure>();
        // ASSERT_* in a void helper returns only from this helper. The remaining field checks are
        // skipped, and the test goes on.
        ASSERT_NE(sqlite, nullptr) << error.to_string();
        // These are the primary and extended result codes that SQLite reports for this conflict.
        // Its message names the table and column.
        EXPECT_EQ(sqlite->code, 19);
        EXPECT_EQ(sqlite->extended_code, 2067);
        EXPECT_EQ(sqlite->message, "UNIQUE constraint failed: tasks.key");
    } else {
        const auto* postgres = error.as<PostgresFailure>();
        ASSERT_NE(postgres, nullptr) << error.to_string();
        // PostgreSQL's SQLSTATE for this conflict. Its message names the constraint, idx_key,
        // rather than the column.
        EXPECT_EQ(postgres->sqlstate, "23P01");
        EXPECT_EQ(postgres->message, "conflicting key value violates exclusion constraint \"idx_key\"");
    }
}

// Runs every TEST_P below once per store kind. Each run starts from a new, empty store.
class TasksTest : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        db = open_test_store(GetParam());
        // open_test_store returns null when the store cannot be opened. The ASSERT stops the test
        // body before anything dereferences db.
        ASSERT_NE(db, nullptr);
    }

    TaskStore& store() { return db->store(); }

    // A failed create records a test failure and returns -1. No row has id -1, so later checks
    // against it fail too.
    std::int64_t create(const Draft& d) {
        auto id = store().create_task(d.fields());
        EXPECT_TRUE(id) << id.error().to_string();
        return id.value_or(-1);
    }

    // Keeps the ids in the order the store returned them, so comparing against an expected vector
    // checks both membership and order. An error yields an empty list after recording the failure.
    std::vector<std::uint64_t> ids_of(const StoreResult<std::vector<Task>>& tasks) {
        EXPECT_TRUE(tasks) << tasks.error().to_string();
        std::vector<std::uint64_t> ids;
        for (const Task& task : tasks.value_or(std::vector<Task>{})) {
            ids.push_back(task.id);
        }
        return ids;
    }

    std::unique_ptr<TestStore> db;
};

// One instance per entry of tested_stores(), each named with name_of of its kind.
INSTANTIATE_TEST_SUITE_P(Stores, TasksTest, ::testing::ValuesIn(testing::tested_stores()),
                         testing::store_param_name);

TEST_P(TasksTest, StoresDerivedColumnsAndReadsEveryFieldBack) {
    struct Case {
        const char* what;
        Draft draft;
        // CAST(active AS INTEGER) renders the boolean as 0 or 1 on both databases, so one expected
        // row fits all stores.
        Rows stored; // description, role, active, min_approvals, typename, json_data
        // SQLite's typeof for the description column: "null" when the Draft has none, "text" when
        // it has one, even an empty one.
        const char* description_type;
    };
    // Inactive, at the largest approval count a uint8_t can hold, with a description and fee data.
    Draft described = draft("k-described", Role::MINT_ADMIN_ROLE, false);
    described.description = "stale";
    described.min_approvals = 255;
    described.data = fee_data;
    // Every text is empty, including the key. This shows that empty strings are stored and read
    // back as texts, not as NULL.
    Draft empty_texts = draft("", Role::PAUSER_ROLE);
    empty_texts.name = "";
    empty_texts.description = "";
    empty_texts.address = "";
    empty_texts.hash = "";
    empty_texts.min_approvals = 0;
    empty_texts.data = admin_data;
    // Texts containing a quote, a backslash, a newline and non-ASCII bytes. Their JSON form must
    // escape them and still decode to the same values.
    Draft quoted = draft("k-\"quoted\"\n", Role::FEE_ADMIN_ROLE);
    quoted.name = "na\"me\\ \xc3\xa9";
    // In the expected json_data the quote and newline appear escaped as \" and \n.
    quoted.data = models::AbortTask{.key_to_abort = "a\"b\n"};

    const std::vector<Case> cases{
        {"no description",
         draft("k-plain"),
         {{"NULL", "ROOT", "1", "1", "AbortTask", R"({"AbortTask":{"key_to_abort":"task-0001"}})"}},
         "null"},
        {"description, inactive, 255 approvals",
         described,
         {{"stale", "MINT_ADMIN_ROLE", "0", "255", "SetFeeSettings",
           R"({"SetFeeSettings":{"enabled":true,"vip_rate":5,"default_rate":10,"min_fee":"1","max_fee":"100"}})"}},
         "text"},
        {"empty texts stay texts",
         empty_texts,
         {{"", "PAUSER_ROLE", "1", "0", "SetAdminRole",
           R"({"SetAdminRole":{"account":"0x01","role":"BURN_ADMIN_ROLE","enable":false}})"}},
         "text"},
        {"texts needing escapes",
         quoted,
         {{"NULL", "FEE_ADMIN_ROLE", "1", "1", "AbortTask", R"({"AbortTask":{"key_to_abort":"a\"b\n"}})"}},
         "null"},
    };
    // All cases share one store, so their ids run 1 to 4 and their keys must differ.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::int64_t before = now_seconds();
        const std::int64_t id = create(c.draft);
        const std::int64_t after = now_seconds();
        // The same WHERE clause serves the stored-value check and SQLite's storage-class check.
        const std::string where = " FROM tasks WHERE id = " + std::to_string(id);
        EXPECT_EQ(db->query("SELECT description, role, CAST(active AS INTEGER), min_approvals, typename, "
                            "json_data" +
                            where),
                  c.stored);
        // Only SQLite stores a value in a storage class of its own choosing. This checks that id,
        // active, created_at and min_approvals are kept as integers.
        if (db->is_sqlite()) {
            EXPECT_EQ(db->query("SELECT typeof(description), typeof(id), typeof(active), typeof(created_at), "
                                "typeof(min_approvals)" +
                                where),
                      (Rows{{c.description_type, "integer", "integer", "integer", "integer"}}));
        }

        // The helper also fails the test unless the store's JSON re-encodes to the same bytes.
        auto by_id = task_by_id(store(), id);
        ASSERT_TRUE(by_id) << by_id.error().to_string();
        ASSERT_TRUE(by_id->has_value());
        const Task& task = **by_id;
        EXPECT_EQ(task.id, static_cast<std::uint64_t>(id));
        EXPECT_EQ(task.name, c.draft.name);
        EXPECT_EQ(task.description, c.draft.description);
        EXPECT_EQ(task.role, c.draft.role);
        EXPECT_EQ(task.key, c.draft.key);
        EXPECT_EQ(task.address, c.draft.address);
        EXPECT_EQ(task.hash, c.draft.hash);
        EXPECT_EQ(task.active, c.draft.active);
        // Inclusive bounds. The creation time is taken in whole seconds, between the two
        // now_seconds() calls.
        EXPECT_GE(static_cast<std::int64_t>(task.created_at), before);
        EXPECT_LE(static_cast<std::int64_t>(task.created_at), after);
        EXPECT_EQ(task.min_approvals, c.draft.min_approvals);
        EXPECT_EQ(task.data, c.draft.data);

        // A lookup by key of the same row must decode to an equal Task.
        auto by_key = task_by_key(store(), c.draft.key);
        ASSERT_TRUE(by_key) << by_key.error().to_string();
        EXPECT_EQ(*by_key, *by_id);
    }
}

// The fields are default-constructed string views, and the description is an engaged empty view.
TEST_P(TasksTest, ViewsWithoutDataAreStoredAsEmptyTexts) {
    // A default-constructed view has no data pointer; it must not become NULL.
    const TaskFields fields{.name = {},
                            .description = std::string_view{},
                            .role = Role::ROOT,
                            .key = {},
                            .address = {},
                            .hash = {},
                            .active = true,
                            .min_approvals = 1,
                            .data = abort_data};
    // The insert must store each of these views as an empty text.
    const std::int64_t id = ok(store().create_task(fields));
    // A NULL among them would make the whole concatenation NULL.
    EXPECT_EQ(
        db->query("SELECT length(name || description || key || address || hash) FROM tasks WHERE id = " +
                  std::to_string(id)),
        (Rows{{"0"}}));
    // On SQLite every one of these columns must hold a text value, not NULL.
    if (db->is_sqlite()) {
        EXPECT_EQ(db->query("SELECT typeof(name), typeof(description), typeof(key), typeof(address), "
                            "typeof(hash) FROM tasks WHERE id = " +
                            std::to_string(id)),
                  (Rows{{"text", "text", "text", "text", "text"}}));
    }
    // Updating with the same views must also keep the description as '' rather than NULL. The
    // count below checks this.
    EXPECT_EQ(ok(store().update_task(id, fields)), true);
    EXPECT_EQ(db->query_int("SELECT count(*) FROM tasks WHERE description = ''"), 1);
}

// The lookup and each write report a missing id as nullopt or false, not as an error.
TEST_P(TasksTest, MissingRowsAreNotErrors) {
    create(draft("present"));
    // 0, the next unused id 2, a negative id and both int64 extremes. The only row has id 1.
    for (const std::int64_t id : {std::int64_t{0}, std::int64_t{2}, std::int64_t{-1}, INT64_MAX, INT64_MIN}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(ok(task_by_id(store(), id)), std::nullopt);
        // An update of a missing id returns false and creates nothing, as the final row check
        // confirms.
        EXPECT_EQ(ok(store().update_task(id, draft("other").fields())), false);
        EXPECT_EQ(ok(store().deactivate_task(id)), false);
        EXPECT_EQ(ok(store().delete_task(id)), false);
    }
    EXPECT_EQ(ok(task_by_key(store(), "absent")), std::nullopt);
    // Key lookup is exact, so a different letter case finds nothing.
    EXPECT_EQ(ok(task_by_key(store(), "PRESENT")), std::nullopt);
    // A role with no rows gives an empty list, not an error.
    EXPECT_TRUE(ok(tasks_by_role(store(), Role::UPGRADER_ROLE, std::nullopt)).empty());
    // A missing id never inserts.
    EXPECT_EQ(db->query("SELECT id, key FROM tasks"), (Rows{{"1", "present"}}));
}

TEST_P(TasksTest, EmptyStoreListsNothing) {
    // Each filter value (no filter, active only, inactive only) is tried on both listing reads.
    for (const std::optional<bool> filter :
         {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)}) {
        EXPECT_TRUE(ok(all_tasks(store(), filter)).empty());
        EXPECT_TRUE(ok(tasks_by_role(store(), Role::ROOT, filter)).empty());
    }
}

// Row ids 1 and 2. The key conflict is checked both for an insert and for an update of the other
// row.
TEST_P(TasksTest, DuplicateKeyFailsAndChangesNothing) {
    const std::int64_t first = create(draft("taken"));
    const std::int64_t second = create(draft("free"));
    // SELECT * compares every column of every row, so a failed attempt must leave no change at
    // all.
    const std::string snapshot_sql = "SELECT * FROM tasks ORDER BY id";
    const Rows snapshot = db->query(snapshot_sql);

    Draft same_key = draft("taken", Role::PAUSER_ROLE);
    same_key.name = "intruder";
    // std::function lets the insert and the update share the same checks.
    struct Attempt {
        const char* what;
        std::function<StoreError()> run;
    };
    const std::vector<Attempt> attempts{
        {"insert", [&] { return failure(store().create_task(same_key.fields())); }},
        {"update of another row", [&] { return failure(store().update_task(second, same_key.fields())); }},
    };
    for (const Attempt& attempt : attempts) {
        SCOPED_TRACE(attempt.what);
        expect_key_taken(*db, attempt.run());
        // Taken after each attempt, so a partial write by either one would show up.
        EXPECT_EQ(db->query(snapshot_sql), snapshot);
    }
    // Rewriting a row with its own key is not a conflict.
    EXPECT_EQ(ok(store().update_task(first, same_key.fields())), true);
    // The failed insert used no id.
    EXPECT_EQ(create(draft("next")), second + 1);
}

// The row is changed through the store and inspected with raw SQL, next to an untouched second
// row.
TEST_P(TasksTest, UpdateRewritesEverythingButIdAndCreationTime) {
    Draft original = draft("before", Role::MINT_ADMIN_ROLE);
    original.description = "old";
    const std::int64_t id = create(original);
    const std::int64_t other = create(draft("untouched"));
    // A creation time set by hand, so that an update that rewrote created_at would show a
    // different value.
    db->exec("UPDATE tasks SET created_at = 12345 WHERE id = " + std::to_string(id));
    const std::string columns =
        "SELECT id, name, description, role, key, address, hash, CAST(active AS INTEGER), "
        "created_at, min_approvals, typename, json_data FROM tasks WHERE id = ";
    const Rows other_row = db->query(columns + std::to_string(other));

    // changed has no description. The update must therefore clear the old description to NULL, as
    // the expected row shows.
    Draft changed = draft("after", Role::FEE_RECIPIENT_ROLE, false);
    changed.name = "renamed";
    changed.address = "addr2";
    changed.hash = "hash2";
    changed.min_approvals = 7;
    changed.data = models::SetDecimals{.new_decimals = 18};
    // ASSERT stops the test if the update failed or found no row, before any reads that depend on
    // it.
    ASSERT_EQ(ok(store().update_task(id, changed.fields())), true);

    EXPECT_EQ(db->query(columns + std::to_string(id)),
              (Rows{{std::to_string(id), "renamed", "NULL", "FEE_RECIPIENT_ROLE", "after", "addr2", "hash2",
                     "0", "12345", "7", "SetDecimals", R"({"SetDecimals":{"new_decimals":18}})"}}));
    // The update must touch only the row with the given id.
    EXPECT_EQ(db->query(columns + std::to_string(other)), other_row);
    auto task = task_by_key(store(), "after");
    ASSERT_TRUE(task && task->has_value());
    EXPECT_EQ((*task)->created_at, 12345U);
    EXPECT_EQ((*task)->data, changed.data);
    // The old key is gone, since the key was rewritten too.
    EXPECT_EQ(ok(task_by_key(store(), "before")), std::nullopt);
}

// In a fresh store, id is 1 and keep is 2.
TEST_P(TasksTest, DeactivateIsIdempotentAndDeleteRemovesTheRow) {
    const std::int64_t id = create(draft("a"));
    const std::int64_t keep = create(draft("b"));

    EXPECT_EQ(ok(store().deactivate_task(id)), true);
    // The second call still returns true: the result reports that the row was found, not that
    // active changed.
    EXPECT_EQ(ok(store().deactivate_task(id)), true);
    EXPECT_EQ(db->query("SELECT id, CAST(active AS INTEGER) FROM tasks ORDER BY id"),
              (Rows{{std::to_string(id), "0"}, {std::to_string(keep), "1"}}));

    EXPECT_EQ(ok(store().delete_task(id)), true);
    // Once the row is gone, delete and deactivate both return false.
    EXPECT_EQ(ok(store().delete_task(id)), false);
    EXPECT_EQ(ok(store().deactivate_task(id)), false);
    EXPECT_EQ(ok(task_by_id(store(), id)), std::nullopt);
    // Only keep, id 2, remains.
    EXPECT_EQ(ids_of(all_tasks(store(), std::nullopt)), (std::vector<std::uint64_t>{2}));
}

// Ids 1, 2 and 3 are created and 3 is deleted. The next create gets 4, not 3; after 4 is deleted,
// the next gets 5.
TEST_P(TasksTest, DeletedHighestIdIsNotReused) {
    create(draft("1"));
    create(draft("2"));
    const std::int64_t highest = create(draft("3"));
    ASSERT_EQ(ok(store().delete_task(highest)), true);
    EXPECT_EQ(create(draft("4")), highest + 1);
    ASSERT_EQ(ok(store().delete_task(highest + 1)), true);
    EXPECT_EQ(create(draft("3")), highest + 2); // even with a key used before
}

TEST_P(TasksTest, FiltersReturnExactlyTheMatchingRowsInIdOrder) {
    // ids 1..6
    create(draft("r1", Role::MINT_ADMIN_ROLE, true));
    // In id order, rows 1 to 6 are: mint active, root inactive, mint inactive, burn active, mint
    // active, root active.
    create(draft("r2", Role::ROOT, false));
    create(draft("r3", Role::MINT_ADMIN_ROLE, false));
    create(draft("r4", Role::BURN_ADMIN_ROLE, true));
    create(draft("r5", Role::MINT_ADMIN_ROLE, true));
    create(draft("r6", Role::ROOT, true));
    // A role stored in another letter case: readable, but not found by role.
    db->exec(
        "INSERT INTO tasks (name, role, key, address, hash, active, created_at, min_approvals, typename, "
        "json_data) SELECT name, 'mint_admin_role', 'r7', address, hash, TRUE, created_at, min_approvals, "
        "typename, json_data FROM tasks WHERE id = 1");
    // Rows out of id order in the table's pages still come back by id.
    db->exec("DELETE FROM tasks WHERE id = 2");
    // Row 2 is reinserted with its old id, copying row 6's ROOT role and setting active FALSE. It
    // now follows rows 3 to 7 in storage, but every list must still return it in id order.
    db->exec(
        "INSERT INTO tasks (id, name, role, key, address, hash, active, created_at, min_approvals, "
        "typename, json_data) SELECT 2, name, role, 'r2', address, hash, FALSE, created_at, min_approvals, "
        "typename, json_data FROM tasks WHERE id = 6");

    // Each case pairs a read with the ids it must return, in order.
    struct Case {
        const char* what;
        std::function<StoreResult<std::vector<Task>>()> run;
        std::vector<std::uint64_t> ids;
    };
    // Row 7 ("mint_admin_role") is active and appears in the unfiltered lists. Role filters
    // compare the stored text exactly, so "mint" lists only 1, 3 and 5.
    const std::vector<Case> cases{
        {"all", [&] { return all_tasks(store(), std::nullopt); }, {1, 2, 3, 4, 5, 6, 7}},
        {"all active", [&] { return all_tasks(store(), true); }, {1, 4, 5, 6, 7}},
        {"all inactive", [&] { return all_tasks(store(), false); }, {2, 3}},
        {"mint", [&] { return tasks_by_role(store(), Role::MINT_ADMIN_ROLE, std::nullopt); }, {1, 3, 5}},
        {"mint active", [&] { return tasks_by_role(store(), Role::MINT_ADMIN_ROLE, true); }, {1, 5}},
        {"mint inactive", [&] { return tasks_by_role(store(), Role::MINT_ADMIN_ROLE, false); }, {3}},
        {"root", [&] { return tasks_by_role(store(), Role::ROOT, std::nullopt); }, {2, 6}},
        {"root inactive", [&] { return tasks_by_role(store(), Role::ROOT, false); }, {2}},
        {"burn inactive", [&] { return tasks_by_role(store(), Role::BURN_ADMIN_ROLE, false); }, {}},
        {"pauser", [&] { return tasks_by_role(store(), Role::PAUSER_ROLE, std::nullopt); }, {}},
    };
    // Each case runs on the same seven rows; the reads do not change them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ids_of(c.run()), c.ids);
    }
    auto all = all_tasks(store(), std::nullopt);
    ASSERT_TRUE(all);
    // Row 7 is last, and its lower-case role still decodes to MINT_ADMIN_ROLE when read.
    EXPECT_EQ(all->back().role, Role::MINT_ADMIN_ROLE);
    EXPECT_EQ(all->back().key, "r7");
}

TEST_P(TasksTest, AnotherTableLayoutFailsEveryStatementThatNamesAMissingColumn) {
    // The table is replaced by one with only four of the columns the store's statements use.
    db->exec("DROP TABLE tasks");
    db->exec("CREATE TABLE tasks (id INTEGER PRIMARY KEY, name TEXT, role TEXT, key TEXT)");
    // Listing and inserting both name missing columns, so both must fail.
    const StoreError list = failure(all_tasks(store(), std::nullopt));
    const StoreError insert = failure(store().create_task(draft("x").fields()));
    if (db->is_sqlite()) {
        // On SQLite, a statement that fails to prepare comes back as SqlInput, carrying the SQL
        // text and the offset of the fault.
        const auto* input = list.as<SqlInput>();
        ASSERT_NE(input, nullptr) << list.to_string();
        EXPECT_EQ(input->code, 1);
        EXPECT_EQ(input->message, "no such column: description");
        // The listing statement selects eleven columns in this order, without typename. The tamper
        // cases' column indices 0 to 10 follow the same order.
        EXPECT_EQ(input->sql, "SELECT id, name, description, role, key, address, hash, active, created_at, "
                              "min_approvals, json_data FROM tasks");
        // The offset points at the first missing column in the SQL. Here the next 11 characters
        // are "description".
        EXPECT_EQ(input->sql.substr(static_cast<std::size_t>(input->offset), 11), "description");
        const auto* insert_input = insert.as<SqlInput>();
        ASSERT_NE(insert_input, nullptr) << insert.to_string();
        EXPECT_EQ(insert_input->message, "table tasks has no column named description");
        // Lookup by id and deactivation also fail, because their statements name columns that are
        // now gone.
        EXPECT_NE(failure(task_by_id(store(), 1)).as<SqlInput>(), nullptr);
        EXPECT_NE(failure(store().deactivate_task(1)).as<SqlInput>(), nullptr);
    } else {
        // undefined_column
        for (const StoreError& error :
             {list, insert, failure(task_by_id(store(), 1)), failure(store().deactivate_task(1))}) {
            const auto* postgres = error.as<PostgresFailure>();
            ASSERT_NE(postgres, nullptr) << error.to_string();
            EXPECT_EQ(postgres->sqlstate, "42703") << postgres->message;
        }
        EXPECT_EQ(list.as<PostgresFailure>()->message, "column \"description\" does not exist");
    }
    // Deleting by id needs only the id column, so it still runs and finds no row 1 in the new,
    // empty table.
    EXPECT_EQ(ok(store().delete_task(1)), false); // DELETE needs no missing column
}

// Rows changed behind the store's back. The relaxed layout drops the NOT
// NULL constraints so that NULLs can be stored at all. PostgreSQL's columns
// hold values of their type only, so the tampers with a value of another
// type are SQLite's alone (ColumnOfAnotherType has PostgreSQL's).
struct Tamper {
    // Names the case in traces and in the generated test name.
    const char* what;
    const char* change; // SET clause applied to row 2 (key "k2")
    // When set, the layout without NOT NULL is installed before the three rows are created.
    bool relaxed = false;
    std::optional<std::string_view> kind; // the error's kind name; empty: the row still reads
    // Index of the failing column in the store's column order (0 id to 10 json_data), matching
    // task_columns. It is -1 when the row still reads.
    int column = -1;
    std::string detail;       // stored type, value or message prefix
    std::string by_id_stderr; // the lookups' diagnostic line
    // Runs on the decoded Task when kind is empty. Every such tamper provides one.
    std::function<void(const Task&)> check = nullptr;
    // The case runs on SQLite in memory only.
    bool sqlite_only = false;
    const char* pg_change = nullptr; // when PostgreSQL's SQL differs
};

// Recreates the table with the same columns, still AUTOINCREMENT and with a unique key, but with
// no NOT NULL constraint. exec runs both statements.
const char* const sqlite_relaxed_layout =
    "DROP TABLE tasks; CREATE TABLE tasks (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, description "
    "TEXT, "
    "role TEXT, key TEXT UNIQUE, address TEXT, hash TEXT, active BOOLEAN, created_at INTEGER, "
    "min_approvals INTEGER, typename TEXT, json_data TEXT)";
// Drops NOT NULL only from name, role, key and json_data, the columns the relaxed tampers set to
// NULL.
const char* const pg_relaxed_layout = "ALTER TABLE tasks ALTER COLUMN name DROP NOT NULL, ALTER COLUMN role "
                                      "DROP NOT NULL, ALTER COLUMN key DROP "
                                      "NOT NULL, ALTER COLUMN json_data DROP NOT NULL";

// These kind names are compared with StoreError::kind_name().
const std::string_view invalid_column_type = "invalid_column_type";
const std::string_view integral_out_of_range = "integral_out_of_range";
const std::string_view conversion_failure = "conversion_failure";

// Each entry changes row 2 only. For example, "256 approvals" stores 256 in min_approvals, which
// exceeds uint8_t, so every read of that row must fail at column 9 with value 256.
const std::vector<Tamper> tampers{
    {"null name", "name = NULL", true, invalid_column_type, 1, "Null"},
    {"blob name", "name = x'61'", false, invalid_column_type, 1, "Blob", "", nullptr, true},
    {"negative id", "id = -5", false, integral_out_of_range, 0, "-5"},
    {"256 approvals", "min_approvals = 256", false, integral_out_of_range, 9, "256"},
    {"negative approvals", "min_approvals = -1", false, integral_out_of_range, 9, "-1"},
    {"fractional approvals", "min_approvals = 1.5", false, invalid_column_type, 9, "Real", "", nullptr, true},
    {"negative creation time", "created_at = -1", false, integral_out_of_range, 8, "-1"},
    {"text in active", "active = 'yes'", false, invalid_column_type, 7, "Text", "", nullptr, true},
    {"blob description", "description = x'00'", false, invalid_column_type, 2, "Blob", "", nullptr, true},
    {"null key", "key = NULL", true, invalid_column_type, 4, "Null"},
    {"null json", "json_data = NULL", true, invalid_column_type, 10, "Null"},
    {"null role", "role = NULL", true, invalid_column_type, 3, "Null"},
    {"unknown role", "role = 'NOT_A_ROLE'", false, conversion_failure, 3,
     "Invalid role: invalid variant: NOT_A_ROLE", "role str: NOT_A_ROLE\n"},
    {"invalid json", "json_data = '{\"Nope\":{}}'", false, conversion_failure, 10,
     "Failed to parse task data: "},
    {"empty json", "json_data = ''", false, conversion_failure, 10, "Failed to parse task data: "},
    // The order of the checks decides which fault is reported.
    {"null role before null json", "json_data = NULL, role = NULL", true, invalid_column_type, 3, "Null"},
    {"null json before negative id", "json_data = NULL, id = -5", true, invalid_column_type, 10, "Null"},
    {"negative id before null name", "id = -5, name = NULL", true, integral_out_of_range, 0, "-5"},
    {"null name before unknown role", "name = NULL, role = 'NOT_A_ROLE'", true, invalid_column_type, 1,
     "Null"},
    {"unknown role before null key", "key = NULL, role = 'NOT_A_ROLE'", true, conversion_failure, 3,
     "Invalid role: invalid variant: NOT_A_ROLE", "role str: NOT_A_ROLE\n"},
    {"approvals before invalid json", "min_approvals = 300, json_data = 'x'", false, integral_out_of_range, 9,
     "300"},
    // Values that still read.
    {"null description", "description = NULL", false, std::nullopt, -1, "", "",
     [](const Task& t) { EXPECT_EQ(t.description, std::nullopt); }},
    {"role in lower case", "role = 'fee_admin_role'", false, std::nullopt, -1, "", "",
     [](const Task& t) { EXPECT_EQ(t.role, Role::FEE_ADMIN_ROLE); }},
    {"any non-zero active", "active = 7", false, std::nullopt, -1, "", "",
     [](const Task& t) { EXPECT_TRUE(t.active); }, true},
    {"zero approvals", "min_approvals = 0, active = FALSE", false, std::nullopt, -1, "", "",
     [](const Task& t) {
         // The tamper also sets active to FALSE, which must decode as false. Zero approvals is a
         // valid count.
         EXPECT_EQ(t.min_approvals, 0);
         EXPECT_FALSE(t.active);
     }},
    {"texts that need escaping", "name = 'q\"b\\' || char(10, 1) || 'é', description = char(9)", false,
     std::nullopt, -1, "", "",
     [](const Task& t) {
         // The bytes built by the SQL concatenation: quote, backslash, newline, byte 1, then é.
         // Reading them back must survive the JSON escaping and decoding.
         EXPECT_EQ(t.name, "q\"b\\\n\x01é");
         EXPECT_EQ(t.description, "\t");
     },
     false, "name = 'q\"b\\' || chr(10) || chr(1) || 'é', description = chr(9)"},
    {"double-encoded json", R"(json_data = '"{\"AbortTask\":{\"key_to_abort\":\"x\"}}"')", false,
     std::nullopt, -1, "", "",
     [](const Task& t) { EXPECT_EQ(t.data, TaskType(models::AbortTask{.key_to_abort = "x"})); }},
};

// One tamper on one store. The row mapping depends neither on where a
// SQLite store lives nor on how PostgreSQL's statements are sent: SQLite's
// in memory, and PostgreSQL's with its statements unnamed.
struct TamperCase {
    // Points into the global tampers vector, which is const and never resized, so the pointer
    // stays valid for the whole run.
    const Tamper* tamper;
    StoreKind store;
};

// gtest uses this to print the parameter in failure messages.
void PrintTo(const TamperCase& c, std::ostream* out) {
    *out << c.tamper->what << " on " << testing::name_of(c.store);
}

// Each tamper runs once per chosen store. SQLite-only tampers skip PostgreSQL.
std::vector<TamperCase> tamper_cases() {
    std::vector<TamperCase> cases;
    for (const StoreKind store : testing::tested_stores()) {
        // These two kinds are left out, for the reason given above TamperCase.
        if (store == StoreKind::sqlite_file || store == StoreKind::postgres_prepared) {
            continue;
        }
        for (const Tamper& tamper : tampers) {
            if (store == StoreKind::sqlite_memory || !tamper.sqlite_only) {
                cases.push_back({&tamper, store});
            }
        }
    }
    return cases;
}

// Each test gets a fresh store holding rows k1 to k3, with row 2 tampered before the test body
// runs.
class TamperedRowTest : public ::testing::TestWithParam<TamperCase> {
protected:
    void SetUp() override {
        db = open_test_store(GetParam().store);
        ASSERT_NE(db, nullptr);
        // This must precede the inserts, because SQLite's relaxed layout drops and recreates the
        // table.
        if (tamper().relaxed) {
            db->exec(db->is_sqlite() ? sqlite_relaxed_layout : pg_relaxed_layout);
        }
        // A fresh store, so the three rows get ids 1, 2 and 3.
        for (const char* key : {"k1", "k2", "k3"}) {
            ASSERT_TRUE(store().create_task(draft(key).fields()));
        }
        // PostgreSQL gets pg_change when one is set. Otherwise both databases run the same SET
        // clause.
        const char* change =
            !db->is_sqlite() && tamper().pg_change != nullptr ? tamper().pg_change : tamper().change;
        // Some tampers change the id itself, so row 2 may no longer have id 2 afterwards.
        db->exec(std::string("UPDATE tasks SET ") + change + " WHERE id = 2");
    }

    // GetParam is static in gtest's parameterised tests, so this can be static too.
    static const Tamper& tamper() { return *GetParam().tamper; }
    TaskStore& store() { return db->store(); }

    // Called only when kind is engaged. The detail checked depends on which error type the store
    // returned.
    static void expect_error(const StoreError& error) {
        const Tamper& t = tamper();
        EXPECT_EQ(error.kind_name(), *t.kind) << error.to_string();
        if (const auto* type = error.as<InvalidColumnType>()) {
            EXPECT_EQ(type->column, t.column);
            EXPECT_EQ(type->stored_type, t.detail);
            // The error's column name must agree with task_columns at the same index.
            EXPECT_EQ(type->column_name, task_columns[static_cast<std::size_t>(t.column)].name);
        } else if (const auto* range = error.as<IntegralOutOfRange>()) {
            EXPECT_EQ(range->column, t.column);
            EXPECT_EQ(std::to_string(range->value), t.detail);
        } else if (const auto* conversion = error.as<ConversionFailure>()) {
            EXPECT_EQ(conversion->column, t.column);
            // Only a prefix is compared, because the parser's message continues with its own
            // details.
            EXPECT_TRUE(conversion->message.starts_with(t.detail)) << conversion->message;
        }
    }

    std::unique_ptr<TestStore> db;
};

TEST_P(TamperedRowTest, ReadsFailWithTheFirstFaultAndOtherRowsStayUsable) {
    const Tamper& t = tamper();
    // Finds row 2 by elimination, since tampers such as "id = -5" move its id.
    const std::int64_t id = db->query_int("SELECT id FROM tasks WHERE id NOT IN (1, 3)");
    const std::string change = t.change;
    struct Read {
        const char* what;
        std::function<StoreResult<std::optional<Task>>()> run;
        // Whether this read must print by_id_stderr. The list reads must print nothing.
        bool diagnostic;
    };
    const std::vector<Read> reads{
        {"by id", [&] { return task_by_id(store(), id); }, true},
        {"by key", [&] { return task_by_key(store(), "k2"); }, true},
        {"all",
         [&]() -> StoreResult<std::optional<Task>> {
             // A failed list is returned as its error, so all four reads are checked the same way.
             auto all = all_tasks(store(), std::nullopt);
             if (!all) {
                 return tl::unexpected(all.error());
             }
             EXPECT_EQ(all->size(), 3U);
             // Index 1 is row 2 in id order. Tampers that move the id all make the read fail, so
             // the index is used only where ids are unchanged.
             return all->size() == 3 ? std::optional<Task>((*all)[1]) : std::nullopt;
         },
         false},
        {"by role",
         [&]() -> StoreResult<std::optional<Task>> {
             // Every row was created with role ROOT, so this lists all three unless the role was
             // tampered.
             auto all = tasks_by_role(store(), Role::ROOT, std::nullopt);
             if (!all) {
                 return tl::unexpected(all.error());
             }
             // A list of any other size gives nullopt, which fails the has_value check below.
             return all->size() == 3 ? std::optional<Task>((*all)[1]) : std::nullopt;
         },
         false},
    };
    for (const Read& read : reads) {
        SCOPED_TRACE(read.what);
        const std::string what = read.what;
        // A tampered key or role means the read by key or by role no longer selects row 2, so that
        // read is skipped.
        if ((what == "by key" && change.find("key =") != std::string::npos) ||
            (what == "by role" && change.find("role =") != std::string::npos)) {
            continue; // this read does not select the tampered row
        }
        ::testing::internal::CaptureStderr();
        auto result = read.run();
        const std::string diagnostic = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(diagnostic, read.diagnostic ? t.by_id_stderr : "");
        // An engaged kind means every read of the tampered row must fail with that fault.
        if (t.kind) {
            ASSERT_FALSE(result);
            expect_error(result.error());
        } else {
            ASSERT_TRUE(result) << result.error().to_string();
            ASSERT_TRUE(result->has_value());
            t.check(**result);
        }
    }

    // The store is still usable and the other rows are untouched.
    for (const std::int64_t other : {std::int64_t{1}, std::int64_t{3}}) {
        auto task = task_by_id(store(), other);
        ASSERT_TRUE(task) << task.error().to_string();
        ASSERT_TRUE(task->has_value());
        EXPECT_EQ((*task)->key, "k" + std::to_string(other));
    }
    // Writes to other rows still work. Row 1 is deleted and k4 is added, leaving rows 2, 3 and the
    // new one.
    EXPECT_EQ(ok(store().deactivate_task(3)), true);
    EXPECT_EQ(ok(store().delete_task(1)), true);
    EXPECT_TRUE(store().create_task(draft("k4").fields()));
    EXPECT_EQ(db->query_int("SELECT count(*) FROM tasks"), 3);
    // Deleting the unreadable row makes the lists readable again.
    EXPECT_EQ(ok(store().delete_task(id)), true);
    // After row 2 is also deleted, the unfiltered list reads again and holds row 3 and the k4 row.
    auto rest = all_tasks(store(), std::nullopt);
    ASSERT_TRUE(rest) << rest.error().to_string();
    EXPECT_EQ(rest->size(), 2U);
}

// The name generator turns every character that is not a letter or digit into '_', since gtest
// names allow only those and '_'. For example, "256 approvals" becomes "256_approvals".
INSTANTIATE_TEST_SUITE_P(Rows, TamperedRowTest, ::testing::ValuesIn(tamper_cases()),
                         [](const auto& param_info) {
                             std::string name = std::string(param_info.param.tamper->what) + "_" +
                                                std::string(testing::name_of(param_info.param.store));
                             for (char& ch : name) {
                                 // The cast to unsigned char keeps negative char values out of
                                 // isalnum, which is undefined for them.
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return name;
                         });

} // namespace
} // namespace quorix::db
