// Cost of the store operations, and of the bare SQLite calls they are built
// on: the store's own share (lock, prepare of the fixed text, the row written
// as JSON) should stay within twice the bare prepare/step/finalize of the same
// SELECT.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "db/init_db.hpp"
#include "db/sqlite.hpp"
#include "db/task_sql.hpp"
#include "db/tasks.hpp"
#include "http/body.hpp"

namespace {

using namespace quorix::db;
using task_sql::select_all_sql;
using task_sql::select_by_id_sql;
namespace models = cli_common::models;

constexpr int row_count = 10000;

const models::TaskType sample_data = models::SetFeeSettings{
    .enabled = true, .vip_rate = 5, .default_rate = 10, .min_fee = "1", .max_fee = "100"};

TaskFields sample_fields(const std::string& key) {
    return TaskFields{.name = "Set the fee settings",
                      .description = "raise the default rate",
                      .role = models::Role::FEE_ADMIN_ROLE,
                      .key = key,
                      .address = "0x1111111111111111111111111111111111111111",
                      .hash = "0xabcdef0123456789",
                      .active = true,
                      .min_approvals = 2,
                      .data = sample_data};
}

void exec(const SharedConnection& conn, const char* sql) {
    auto guard = conn->lock();
    if (sqlite3_exec(guard.handle(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(guard.handle()));
    }
}

// A store with 10,000 rows, built once (in one transaction, so that the set-up
// of the file store does not pay one disk sync per row); the file is removed
// at exit.
struct FilledStore {
    std::filesystem::path dir;
    SharedConnection conn;

    explicit FilledStore(bool on_file) {
        StoreResult<SharedConnection> opened;
        if (on_file) {
            std::string pattern = (std::filesystem::temp_directory_path() / "quorix-bench-XXXXXX").string();
            if (mkdtemp(pattern.data()) == nullptr) {
                throw std::runtime_error("mkdtemp failed");
            }
            dir = pattern;
            opened = init_db((dir / "bench.db").string());
        } else {
            opened = init_test_db();
        }
        if (!opened) {
            throw std::runtime_error(opened.error().to_string());
        }
        conn = *opened;
        exec(conn, "BEGIN");
        for (int i = 0; i < row_count; ++i) {
            if (!create_task(conn, sample_fields("key-" + std::to_string(i)))) {
                throw std::runtime_error("insert failed");
            }
        }
        exec(conn, "COMMIT");
    }
    FilledStore(const FilledStore&) = delete;
    FilledStore& operator=(const FilledStore&) = delete;
    ~FilledStore() {
        conn.reset();
        if (!dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    }
};

// The file store is what the server uses; the in-memory one shows the store's
// own share without SQLite's file locking.
const SharedConnection& filled_store(bool on_file) {
    static FilledStore file(true);
    static FilledStore memory(false);
    return on_file ? file.conn : memory.conn;
}

// Ids spread over the whole table, the same sequence in every run.
std::int64_t next_id(std::uint64_t& state) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::int64_t>((state >> 33) % row_count) + 1;
}

void BM_GetTaskById(benchmark::State& state) {
    const SharedConnection& conn = filled_store(state.range(0) != 0);
    std::uint64_t seed = 1;
    for (auto _ : state) {
        std::string json; // a fresh answer body, as each request has
        auto found = get_task_by_id(conn, next_id(seed), json);
        if (!found || !*found) {
            state.SkipWithError("lookup failed");
            break;
        }
        benchmark::DoNotOptimize(json);
    }
}
BENCHMARK(BM_GetTaskById)->ArgName("file")->Arg(1)->Arg(0);

// The comparison point: the same SELECT through the bare C API, no lock, no
// mapping.
void BM_BareSelectById(benchmark::State& state) {
    const SharedConnection& conn = filled_store(state.range(0) != 0);
    auto guard = conn->lock();
    sqlite3* db = guard.handle();
    std::uint64_t seed = 1;
    for (auto _ : state) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, select_by_id_sql, -1, &stmt, nullptr);
        sqlite3_bind_int64(stmt, 1, next_id(seed));
        if (sqlite3_step(stmt) != SQLITE_ROW) {
            state.SkipWithError("bare lookup failed");
        }
        sqlite3_finalize(stmt);
    }
}
BENCHMARK(BM_BareSelectById)->ArgName("file")->Arg(1)->Arg(0);

// Into an answer's body, as GET /tasks does.
void BM_GetAllTasks(benchmark::State& state) {
    const SharedConnection& conn = filled_store(true);
    for (auto _ : state) {
        quorix::http::Body body;
        if (!get_all_tasks(conn, std::nullopt, [&body](std::string_view piece) { body.append(piece); })) {
            state.SkipWithError("list failed");
            break;
        }
        benchmark::DoNotOptimize(body);
    }
    state.SetItemsProcessed(state.iterations() * row_count);
}
BENCHMARK(BM_GetAllTasks)->Unit(benchmark::kMillisecond);

void BM_BareSelectAll(benchmark::State& state) {
    const SharedConnection& conn = filled_store(true);
    auto guard = conn->lock();
    sqlite3* db = guard.handle();
    for (auto _ : state) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, select_all_sql, -1, &stmt, nullptr);
        int rows = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            ++rows;
        }
        sqlite3_finalize(stmt);
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * row_count);
}
BENCHMARK(BM_BareSelectAll)->Unit(benchmark::kMillisecond);

void BM_CreateTaskInMemory(benchmark::State& state) {
    auto opened = init_test_db();
    if (!opened) {
        state.SkipWithError("open failed");
        return;
    }
    const SharedConnection conn = *opened;
    std::uint64_t n = 0;
    for (auto _ : state) {
        const std::string key = "key-" + std::to_string(n++);
        auto id = create_task(conn, sample_fields(key));
        if (!id) {
            state.SkipWithError("insert failed");
            break;
        }
    }
}
BENCHMARK(BM_CreateTaskInMemory);

} // namespace

BENCHMARK_MAIN();
