// Helpers of `make bench` (bench/run.py) that need C++ speed or our own modules:
//
//   bench_tool bodies N                 N creation bodies (one JSON document a line), task n = id n
//   bench_tool seed DB N                N tasks written straight into DB through the store's own
//                                       create_task (one transaction, so 200,000 rows take seconds)
//   bench_tool insert-loop DB SECONDS   bare autocommit INSERTs with the store's SQL (disk ceiling)
//   bench_tool point-read DB SECONDS N  bare prepare/bind/step/finalize of the by-id SELECT
//   bench_tool startup BINARY DB RUNS [fresh]
//                                       time from exec to the announcement line, median of RUNS
//
// Results are printed as one JSON object on standard output.

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include <cli_common/json/writer.hpp>
#include <cli_common/models/role.hpp>
#include <cli_common/models/task_type.hpp>

#include "db/init_db.hpp"
#include "db/sqlite.hpp"
#include "db/task_sql.hpp"
#include "db/tasks.hpp"

extern char** environ;

namespace {

namespace models = cli_common::models;
namespace json = cli_common::json;
using Clock = std::chrono::steady_clock;

using quorix::db::task_sql::insert_sql;
using quorix::db::task_sql::select_by_id_sql;

// The benchmark's task number n (1-based, equal to its id in a fresh store):
// key "bench-000042", the nine roles in turn, every other task inactive, four
// kinds of task data. About 390 bytes of JSON each.
struct SeedTask {
    std::string name;
    std::string description;
    models::Role role;
    std::string key;
    std::string address;
    std::string hash;
    bool active;
    std::uint8_t min_approvals;
    models::TaskType data;
};

std::string hex_digits(std::uint64_t seed, std::size_t count) {
    std::string out = "0x";
    for (std::size_t i = 0; i < count; ++i) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        out.push_back("0123456789abcdef"[(seed >> 60) & 0xF]);
    }
    return out;
}

std::string number6(std::uint64_t n) {
    char text[16];
    std::snprintf(text, sizeof text, "%06llu", static_cast<unsigned long long>(n));
    return text;
}

SeedTask seed_task(std::uint64_t n) {
    const std::uint64_t index = n - 1;
    const auto role = static_cast<models::Role::Value>(index % models::Role::count);
    const std::string account = hex_digits(n * 7 + 1, 40);
    models::TaskType data;
    switch (index % 4) {
    case 0:
        data = models::MintToken{.amount = "1000000000000000000", .recipient = account};
        break;
    case 1:
        data = models::SetFeeSettings{
            .enabled = true, .vip_rate = 5, .default_rate = 10, .min_fee = "1", .max_fee = "100"};
        break;
    case 2:
        data = models::SetUserKYC{.account = account, .kyc_level = models::KYCLevel::KYC2};
        break;
    default:
        data = models::SetAdminRole{.account = account, .role = role, .enable = true};
        break;
    }
    return SeedTask{
        .name = "Bench task " + number6(n),
        .description = "Seeded for the benchmark, number " + number6(n),
        .role = role,
        .key = "bench-" + number6(n),
        .address = hex_digits(n, 40),
        .hash = hex_digits(n * 13 + 5, 64),
        .active = index % 2 == 0,
        .min_approvals = static_cast<std::uint8_t>(1 + index % 3),
        .data = std::move(data),
    };
}

quorix::db::TaskFields fields_of(const SeedTask& task) {
    return quorix::db::TaskFields{task.name, task.description, task.role,          task.key, task.address,
                                  task.hash, task.active,      task.min_approvals, task.data};
}

std::string creation_body(const SeedTask& task) {
    std::string out = "{\"name\":";
    json::write_string(out, task.name);
    out += ",\"description\":";
    json::write_string(out, task.description);
    out += ",\"role\":";
    json::write_string(out, task.role.as_str());
    out += ",\"key\":";
    json::write_string(out, task.key);
    out += ",\"address\":";
    json::write_string(out, task.address);
    out += ",\"hash\":";
    json::write_string(out, task.hash);
    out += task.active ? ",\"active\":true" : ",\"active\":false";
    out += ",\"min_approvals\":";
    json::write_uint(out, task.min_approvals);
    out += ",\"data\":";
    json::write_string(out, models::to_json(task.data));
    out += '}';
    return out;
}

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "bench_tool: %s\n", message.c_str());
    std::exit(1);
}

quorix::db::SharedConnection open_store(const std::string& path) {
    auto opened = quorix::db::init_db(path);
    if (!opened) {
        die("cannot open " + path + ": " + opened.error().to_string());
    }
    return *opened;
}

void exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        die(std::string(sql) + ": " + sqlite3_errmsg(db));
    }
}

int bodies(std::uint64_t count) {
    for (std::uint64_t n = 1; n <= count; ++n) {
        const std::string body = creation_body(seed_task(n));
        std::fwrite(body.data(), 1, body.size(), stdout);
        std::fputc('\n', stdout);
    }
    return 0;
}

// The rows go through the store's create_task, so they have exactly the
// column forms the server writes; one enclosing transaction keeps it fast.
int seed(const std::string& path, std::uint64_t count) {
    const auto conn = open_store(path);
    const auto start = Clock::now();
    {
        auto guard = conn->lock();
        exec(guard.handle(), "BEGIN");
    }
    for (std::uint64_t n = 1; n <= count; ++n) {
        const SeedTask task = seed_task(n);
        if (auto id = quorix::db::create_task(conn, fields_of(task)); !id) {
            die("insert failed: " + id.error().to_string());
        }
    }
    {
        auto guard = conn->lock();
        exec(guard.handle(), "COMMIT");
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("{\"rows\":%llu,\"seconds\":%.3f}\n", static_cast<unsigned long long>(count), seconds);
    return 0;
}

// The disk's write ceiling: the store's INSERT, prepared, bound, stepped and
// finalised per row in autocommit, with the values computed beforehand.
int insert_loop(const std::string& path, double seconds) {
    const auto conn = open_store(path);
    auto guard = conn->lock();
    sqlite3* db = guard.handle();
    struct Row {
        SeedTask task;
        std::string json;
    };
    std::vector<Row> rows;
    for (std::uint64_t n = 1; n <= 4096; ++n) {
        SeedTask task = seed_task(n);
        std::string text = models::to_json(task.data);
        rows.push_back(Row{std::move(task), std::move(text)});
    }
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Keys of earlier loops on the same file must not collide.
    const std::string prefix = "loop-" + std::to_string(now) + "-" + std::to_string(getpid()) + "-";
    std::uint64_t done = 0;
    const auto start = Clock::now();
    const auto stop = start + std::chrono::duration<double>(seconds);
    Clock::time_point end;
    do {
        const Row& row = rows[done % rows.size()];
        const std::string key = prefix + std::to_string(done);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, insert_sql, -1, &stmt, nullptr) != SQLITE_OK) {
            die(sqlite3_errmsg(db));
        }
        const auto text = [&](int index, std::string_view value) {
            sqlite3_bind_text64(stmt, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
        };
        text(1, row.task.name);
        text(2, row.task.description);
        text(3, row.task.role.as_str());
        text(4, key);
        text(5, row.task.address);
        text(6, row.task.hash);
        sqlite3_bind_int64(stmt, 7, row.task.active ? 1 : 0);
        sqlite3_bind_int64(stmt, 8, now);
        sqlite3_bind_int64(stmt, 9, row.task.min_approvals);
        text(10, models::get_task_typename(row.task.data));
        text(11, row.json);
        if (sqlite3_step(stmt) != SQLITE_DONE) {
            die(sqlite3_errmsg(db));
        }
        sqlite3_finalize(stmt);
        ++done;
        end = Clock::now();
    } while (end < stop);
    const double elapsed = std::chrono::duration<double>(end - start).count();
    std::printf("{\"inserts\":%llu,\"per_second\":%.1f,\"us_each\":%.1f}\n",
                static_cast<unsigned long long>(done), static_cast<double>(done) / elapsed,
                elapsed * 1e6 / static_cast<double>(done));
    return 0;
}

// The floor of a point read: the by-id SELECT compiled, bound, stepped and
// finalised, nothing else.
int point_read(const std::string& path, double seconds, std::uint64_t max_id) {
    // Opened through init_db, so with every setting the server's store has.
    const auto conn = open_store(path);
    auto guard = conn->lock();
    sqlite3* db = guard.handle();
    std::uint64_t state = 1;
    std::uint64_t done = 0;
    const auto start = Clock::now();
    const auto stop = start + std::chrono::duration<double>(seconds);
    Clock::time_point end;
    do {
        for (int i = 0; i < 64; ++i) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            sqlite3_stmt* stmt = nullptr;
            sqlite3_prepare_v2(db, select_by_id_sql, -1, &stmt, nullptr);
            sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>((state >> 33) % max_id + 1));
            if (sqlite3_step(stmt) != SQLITE_ROW) {
                die("point read found no row");
            }
            sqlite3_finalize(stmt);
        }
        done += 64;
        end = Clock::now();
    } while (end < stop);
    const double elapsed = std::chrono::duration<double>(end - start).count();
    std::printf("{\"reads\":%llu,\"per_second\":%.1f,\"us_each\":%.2f}\n",
                static_cast<unsigned long long>(done), static_cast<double>(done) / elapsed,
                elapsed * 1e6 / static_cast<double>(done));
    return 0;
}

// From posix_spawn to the end of the announcement line on the child's
// standard output; the child is killed right after.
double one_start(const std::string& binary, const std::string& db_path) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        die("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    std::vector<std::string> args = {binary, "--host", "127.0.0.1", "--port", "0", "--db-path", db_path};
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const auto start = Clock::now();
    if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        die("cannot start " + binary);
    }
    close(pipe_fds[1]);
    char c = 0;
    std::string line;
    while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') {
        line.push_back(c);
    }
    const auto end = Clock::now();
    close(pipe_fds[0]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    posix_spawn_file_actions_destroy(&actions);
    if (line.rfind("Server running on ", 0) != 0) {
        die("no announcement from " + binary);
    }
    return std::chrono::duration<double, std::milli>(end - start).count();
}

int startup(const std::string& binary, const std::string& db_path, int runs, bool fresh) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        if (fresh) {
            unlink(db_path.c_str());
            unlink((db_path + "-journal").c_str());
        }
        times.push_back(one_start(binary, db_path));
    }
    std::sort(times.begin(), times.end());
    std::printf("{\"runs\":%d,\"median_ms\":%.2f,\"min_ms\":%.2f,\"max_ms\":%.2f}\n", runs,
                times[times.size() / 2], times.front(), times.back());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto need = [&](std::size_t count) {
        if (args.size() < count) {
            die("usage: see the head of bench/bench_tool.cpp");
        }
    };
    need(1);
    const std::string& command = args[0];
    if (command == "bodies") {
        need(2);
        return bodies(std::stoull(args[1]));
    }
    if (command == "seed") {
        need(3);
        return seed(args[1], std::stoull(args[2]));
    }
    if (command == "insert-loop") {
        need(3);
        return insert_loop(args[1], std::stod(args[2]));
    }
    if (command == "point-read") {
        need(4);
        return point_read(args[1], std::stod(args[2]), std::stoull(args[3]));
    }
    if (command == "startup") {
        need(4);
        return startup(args[1], args[2], std::stoi(args[3]), args.size() > 4 && args[4] == "fresh");
    }
    die("unknown command " + command);
}
