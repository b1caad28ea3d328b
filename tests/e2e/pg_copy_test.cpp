// quorix-copy-to-postgres end to end: a SQLite file that the real server
// wrote (and rows another program wrote into it) copied into PostgreSQL, the
// real server on PostgreSQL then answering every request as it answered on
// the file, ids handed out after the largest the file ever handed out, the
// refusals that keep nothing (a target that holds tasks, values PostgreSQL
// cannot hold) and a password that is never shown.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "postgres_cluster.hpp"
#include "task_api.hpp"

namespace quorix::e2e {
namespace {

using testing::PgSession;
using testing::PostgresCluster;
using testing::Rows;

constexpr const char* program = "quorix-copy-to-postgres";

// Raw SQL on a SQLite file, as another program would run it.
class SqliteFile {
public:
    explicit SqliteFile(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
            throw std::runtime_error("cannot open " + path);
        }
        sqlite3_busy_timeout(db_, 5000);
    }
    SqliteFile(const SqliteFile&) = delete;
    SqliteFile& operator=(const SqliteFile&) = delete;
    ~SqliteFile() { sqlite3_close(db_); }

    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string text = error != nullptr ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(sql.substr(0, 200) + ": " + text);
        }
    }

    // Every value as its bytes, integers in decimal, NULL as "NULL".
    Rows query(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
        }
        Rows rows;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            auto& row = rows.emplace_back();
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                switch (sqlite3_column_type(stmt, i)) {
                case SQLITE_NULL:
                    row.emplace_back("NULL");
                    break;
                case SQLITE_INTEGER:
                    row.push_back(std::to_string(sqlite3_column_int64(stmt, i)));
                    break;
                default:
                    row.emplace_back(static_cast<const char*>(sqlite3_column_blob(stmt, i)),
                                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
                }
            }
        }
        sqlite3_finalize(stmt);
        return rows;
    }

private:
    sqlite3* db_ = nullptr;
};

// Every column of every row, in id order: what the copy must keep. SQLite
// keeps a boolean as an integer, which the server reads as true unless 0.
Rows stored_in_file(const std::string& path) {
    return SqliteFile(path).query("SELECT id, name, description, role, key, address, hash, CASE WHEN active "
                                  "!= 0 THEN 't' ELSE 'f' END, "
                                  "created_at, min_approvals, typename, json_data FROM tasks ORDER BY id");
}

Rows stored_in_database(const std::string& url) {
    return PgSession(url).query("SELECT id, name, description, role, key, address, hash, active, created_at, "
                                "min_approvals, typename, json_data FROM tasks ORDER BY id");
}

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// An answer as compared across the stores: the status line, every field but
// date, and the body.
std::string comparable(const std::optional<Answer>& answer) {
    if (!answer) {
        return "no answer";
    }
    std::string out = answer->status_line + "\n";
    for (const auto& [name, value] : answer->headers) {
        if (name != "date") {
            out += name + ": " + value + "\n";
        }
    }
    return out + "\n" + answer->body;
}

std::vector<std::string> answers(const ServerProcess& server, const std::vector<std::string>& targets) {
    std::vector<std::string> out;
    for (const auto& target : targets) {
        out.push_back(comparable(exchange(server.port(), api_request("GET", target, {}, std::nullopt))));
    }
    return out;
}

class CopyToPostgres : public ::testing::Test {
protected:
    CopyToPostgres() : cluster(PostgresCluster::shared()), database(cluster.create_database()) {}

    [[nodiscard]] std::string url() const { return cluster.url(database); }

    [[nodiscard]] std::unique_ptr<ServerProcess> serve_file() const {
        return ServerProcess::start({"--db-path", file}, {}, dir.path());
    }
    // The file with its schema, as the server makes it, and no task.
    void make_file() const { const auto server = serve_file(); }
    [[nodiscard]] std::unique_ptr<ServerProcess> serve_database() const {
        return ServerProcess::start({}, {{"QUORIX_DATABASE_URL", url()}}, dir.path());
    }

    // The command with the settings in `env` (the URL and DB_PATH unset
    // unless given there).
    [[nodiscard]] ProcessResult copy(const std::vector<std::string>& args, const EnvChanges& env) const {
        return run_to_exit(args, env, dir.path(), 120s, QUORIX_COPY_BINARY);
    }
    [[nodiscard]] ProcessResult copy_file_to(const std::string& target_url) const {
        return copy({"--db-path", file}, {{"QUORIX_DATABASE_URL", target_url}});
    }

    [[nodiscard]] std::string copied_line(std::int64_t tasks, std::int64_t next_id,
                                          const std::string& shown_url) const {
        return std::string(program) + ": " + std::to_string(tasks) + (tasks == 1 ? " task" : " tasks") +
               " copied from " + file + " to " + shown_url + "; the next task created gets id " +
               std::to_string(next_id) + "\n";
    }

    PostgresCluster& cluster;
    std::string database;
    TempDir dir;
    std::string file = dir.file("app.db");
};

std::optional<Answer> send(const ServerProcess& server, std::string_view method, const std::string& target,
                           const std::string& body = {}) {
    return exchange(server.port(), api_request(method, target, body));
}

std::uint64_t create(const ServerProcess& server, const TaskValues& task) {
    const auto answer = send(server, "POST", "/tasks", task.body());
    if (!answer || answer->status != 201) {
        throw std::runtime_error("POST " + task.key + ": " + comparable(answer));
    }
    return number_field(answer->body, "id").value_or(0);
}

TaskValues task(std::string key) {
    TaskValues values;
    values.key = std::move(key);
    return values;
}

// ---------------------------------------------------------------- what is kept

TEST_F(CopyToPostgres, KeepsEveryColumnAndTheServerAnswersAsBefore) {
    std::vector<TaskValues> tasks;
    tasks.push_back(task("plain")); // no description: NULL
    tasks.push_back(task("gap-a"));
    TaskValues quotes = task("it's \"quoted\"");
    quotes.name = "O'Brien; DROP TABLE tasks; -- \\ \\N \\. '' \"";
    quotes.description = "a'b\"c\\d";
    tasks.push_back(quotes);
    TaskValues non_ascii = task("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe6\x97\xa5\xe6\x9c\xac");
    non_ascii.name = "na\xc3\xafve \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xf0\x9f\x9a\x80";
    non_ascii.role = "mint_admin_role";
    non_ascii.active = false;
    tasks.push_back(non_ascii);
    tasks.push_back(task("gap-b"));
    TaskValues large = task("large");
    large.description = "";
    for (int i = 0; i < 350'000; ++i) {
        large.description->append(i % 2 == 0 ? "\xc3\xa9" : "x");
    }
    tasks.push_back(large);
    TaskValues control = task("control\ttab");
    control.name = "tab\tline\nfeed\r\x01\x1f";
    control.role = "FEE_ADMIN_ROLE";
    control.min_approvals = 255;
    control.data =
        R"({"SetFeeSettings":{"enabled":true,"vip_rate":5,"default_rate":10,"min_fee":"1","max_fee":"100"}})";
    tasks.push_back(control);
    TaskValues empty_description = task("empty description");
    empty_description.description = "";
    tasks.push_back(empty_description);
    tasks.push_back(task("highest kept"));
    tasks.push_back(task("highest, deleted"));

    std::vector<std::string> targets = {"/tasks", "/tasks?active=true", "/tasks?active=false"};
    for (const char* role : {"ROOT", "MINT_ADMIN_ROLE", "FEE_ADMIN_ROLE", "PAUSER_ROLE"}) {
        targets.push_back("/tasks/role/" + std::string(role));
        targets.push_back("/tasks/role/" + std::string(role) + "?active=false");
    }
    for (int id = 0; id <= static_cast<int>(tasks.size()) + 1; ++id) {
        targets.push_back("/tasks/" + std::to_string(id));
    }
    for (const auto& t : tasks) {
        targets.push_back("/tasks/key/" + percent_encode(t.key));
    }

    std::vector<std::string> before;
    {
        auto server = serve_file();
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            ASSERT_EQ(create(*server, tasks[i]), i + 1);
        }
        // A taken key uses no id; an update and a deactivation keep the
        // creation time.
        ASSERT_EQ(send(*server, "POST", "/tasks", task("plain").body())->status, 500);
        TaskValues renamed = tasks[7];
        renamed.name = "renamed";
        renamed.min_approvals = 3;
        ASSERT_EQ(send(*server, "PUT", "/tasks/8", renamed.body())->status, 200);
        ASSERT_EQ(send(*server, "PATCH", "/tasks/9/deactivate")->status, 200);
        for (const char* id : {"2", "5", "10"}) {
            ASSERT_EQ(send(*server, "DELETE", "/tasks/" + std::string(id))->status, 204);
        }
        before = answers(*server, targets);
    }
    const Rows stored = stored_in_file(file);
    ASSERT_EQ(stored.size(), 7U);
    const std::string file_before = file_bytes(file);

    const auto result = copy_file_to(url());
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, copied_line(7, 11, url()));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(stored_in_database(url()), stored);
    EXPECT_EQ(file_bytes(file), file_before) << "the copy changed the file";

    auto server = serve_database();
    const auto after = answers(*server, targets);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        EXPECT_EQ(after[i], before[i]) << targets[i];
    }
    // The id after the largest ever handed out, deleted as it is.
    EXPECT_EQ(create(*server, task("after the move")), 11U);
}

TEST_F(CopyToPostgres, KeepsRowsOtherProgramsWroteAsStored) {
    make_file();
    SqliteFile sqlite(file);
    const std::string columns = "INSERT INTO tasks (id, name, description, role, key, address, hash, active, "
                                "created_at, min_approvals, "
                                "typename, json_data) ";
    // Many rows, so that the data goes in many pieces, with NULL and other
    // descriptions, ids apart.
    sqlite.exec(
        columns +
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "SELECT 3 * i, 'bulk ' || i, CASE WHEN i % 3 = 0 THEN NULL ELSE 'd' || i END, 'ROOT', 'k' || i, "
        "'0xa', '0xh', i % 2, 1700000000 + i, i % 256, 'AbortTask', "
        "'{\"AbortTask\":{\"key_to_abort\":\"' || i || '\"}}' FROM n");
    // Rows the server reads as they are or refuses, each as the file holds
    // it; a negative id and the largest ids a 64-bit identity reaches.
    sqlite.exec(columns +
                "VALUES "
                "(-5, 'negative id', NULL, 'PAUSER_ROLE', 'neg', '0xa', '0xh', 1, 0, 1, "
                "'AbortTask', '{\"AbortTask\":{\"key_to_abort\":\"x\"}}'), "
                "(10001, 'active as 7', NULL, 'PAUSER_ROLE', 'seven', '0xa', '0xh', 7, 5, 1, "
                "'AbortTask', '{\"AbortTask\":{\"key_to_abort\":\"x\"}}'), "
                "(10005, 'created before 1970', NULL, 'PAUSER_ROLE', 'early', '0xa', '0xh', 1, -1, 1, "
                "'AbortTask', '{\"AbortTask\":{\"key_to_abort\":\"x\"}}'), "
                "(10002, 'approvals out of range', NULL, 'PAUSER_ROLE', 'approvals', '0xa', '0xh', 1, "
                "5, 300, 'AbortTask', '{\"AbortTask\":{\"key_to_abort\":\"x\"}}'), "
                "(10003, 'unknown role', NULL, 'NOBODY', 'role', '0xa', '0xh', 1, 5, 1, "
                "'AbortTask', '{\"AbortTask\":{\"key_to_abort\":\"x\"}}'), "
                "(10004, 'spoiled JSON', 'x', 'PAUSER_ROLE', 'json', '0xa', '0xh', 0, 5, 1, "
                "'Whatever', '{not json'), "
                "(4611686018427387904, 'highest, deleted', NULL, 'ROOT', 'high', '0xa', '0xh', 1, 5, "
                "1, 'AbortTask', '{\"AbortTask\":{\"key_to_abort\":\"x\"}}')");
    sqlite.exec("DELETE FROM tasks WHERE id = 4611686018427387904");
    const Rows stored = stored_in_file(file);
    ASSERT_EQ(stored.size(), 3006U);

    std::vector<std::string> targets = {"/tasks/role/ROOT", "/tasks/role/ROOT?active=true",
                                        "/tasks/-5",        "/tasks/3",
                                        "/tasks/9000",      "/tasks/key/k2999"};
    for (int id = 10001; id <= 10005; ++id) {
        targets.push_back("/tasks/" + std::to_string(id));
    }
    const auto before = answers(*serve_file(), targets);

    const auto result = copy_file_to(url());
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, copied_line(3006, 4611686018427387905, url()));
    EXPECT_EQ(stored_in_database(url()), stored);

    auto server = serve_database();
    const auto after = answers(*server, targets);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        EXPECT_EQ(after[i], before[i]) << targets[i];
    }
    EXPECT_EQ(create(*server, task("after the move")), 4611686018427387905U);
}

TEST_F(CopyToPostgres, HandsOutIdsAfterTheLargestEverUsed) {
    struct Case {
        const char* what;
        int created;          // in the file, 1, 2, ...
        int deleted;          // of those, the last ones
        int used_in_database; // ids the target's identity handed out, its tasks deleted since
        std::int64_t tasks;
        std::int64_t next_id;
    };
    const std::vector<Case> cases = {
        {"a file that never held a task", 0, 0, 0, 0, 1},
        {"every task deleted", 3, 3, 0, 0, 4},
        {"the highest deleted", 4, 1, 0, 3, 5},
        {"a target whose identity went further", 3, 0, 10, 3, 11},
        {"a target whose identity stayed behind", 6, 0, 2, 6, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir case_dir;
        const std::string case_file = case_dir.file("app.db");
        const std::string case_url = cluster.url(cluster.create_database());
        {
            auto server = ServerProcess::start({"--db-path", case_file}, {}, case_dir.path());
            for (int i = 0; i < c.created; ++i) {
                create(*server, task("k" + std::to_string(i)));
            }
            for (int id = c.created - c.deleted + 1; id <= c.created; ++id) {
                send(*server, "DELETE", "/tasks/" + std::to_string(id));
            }
        }
        if (c.used_in_database > 0) {
            auto server = ServerProcess::start({}, {{"QUORIX_DATABASE_URL", case_url}}, case_dir.path());
            for (int i = 0; i < c.used_in_database; ++i) {
                create(*server, task("d" + std::to_string(i)));
            }
            PgSession(case_url).exec("DELETE FROM tasks");
        }
        // The file named by DB_PATH, as the packaged settings give it.
        const auto result = copy({}, {{"QUORIX_DATABASE_URL", case_url}, {"DB_PATH", case_file}});
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, std::string(program) + ": " + std::to_string(c.tasks) +
                                  (c.tasks == 1 ? " task" : " tasks") + " copied from " + case_file + " to " +
                                  case_url + "; the next task created gets id " + std::to_string(c.next_id) +
                                  "\n");
        auto server = ServerProcess::start({}, {{"QUORIX_DATABASE_URL", case_url}}, case_dir.path());
        EXPECT_EQ(create(*server, task("next")), static_cast<std::uint64_t>(c.next_id));
    }
}

// ---------------------------------------------------------------- refusals

TEST_F(CopyToPostgres, RefusesATargetThatHoldsTasks) {
    {
        auto server = serve_file();
        create(*server, task("in the file"));
    }
    {
        auto server = serve_database();
        create(*server, task("already there"));
        create(*server, task("and this"));
    }
    const std::string state_sql = "SELECT id, key, created_at, "
                                  "pg_sequence_last_value(pg_get_serial_sequence('tasks', 'id')) FROM tasks "
                                  "ORDER BY id";
    const Rows before = PgSession(url()).query(state_sql);

    const auto result = copy_file_to(url());
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string(program) + ": " + url() +
                              " already holds tasks: the copy goes into a database without any; nothing "
                              "was copied\n");
    EXPECT_EQ(PgSession(url()).query(state_sql), before);
}

TEST_F(CopyToPostgres, RefusesValuesPostgresCannotHoldAndKeepsNothing) {
    make_file();
    SqliteFile sqlite(file);
    // Each row valid but for one value, as another program could leave it.
    const auto row = [](int id, const std::string& name, const std::string& key, const std::string& hash,
                        const std::string& created_at, const std::string& min_approvals) {
        return "INSERT INTO tasks (id, name, role, key, address, hash, created_at, min_approvals, typename, "
               "json_data) VALUES (" +
               std::to_string(id) + ", " + name + ", 'ROOT', " + key + ", '0xa', " + hash + ", " +
               created_at + ", " + min_approvals +
               ", 'AbortTask', '{\"AbortTask\":{\"key_to_abort\":\"x\"}}');";
    };
    sqlite.exec(row(1, "CAST(x'61006200' AS TEXT)", "'k1'", "'0xh'", "5", "1") +
                row(2, "'n'", "CAST(x'6bff' AS TEXT)", "'0xh'", "5", "1") +
                row(3, "'n'", "'k3'", "x'00ff'", "5", "1") + row(4, "'n'", "'k4'", "'0xh'", "1.5", "1") +
                row(5, "'n'", "'k5'", "'0xh'", "5", "'abc'") +
                row(6, "'n'", "'k6'", "'0xh'", "5", "1099511627776") +
                row(7, "'fine'", "'k7'", "'0xh'", "5", "1"));
    for (int id = 8; id <= 13; ++id) {
        sqlite.exec(row(id, "CAST(x'00' AS TEXT)", "'k" + std::to_string(id) + "'", "'0xh'", "5", "1"));
    }

    const auto result = copy_file_to(url());
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    const std::string nul = ": name holds a NUL byte, which PostgreSQL's text cannot hold\n";
    EXPECT_EQ(result.err,
              std::string(program) +
                  ": 12 stored values cannot be copied; nothing was copied (change or delete these "
                  "tasks in the SQLite file first):\n"
                  "  task 1" +
                  nul +
                  "  task 2: key holds bytes that are not UTF-8, which the database's text must be\n"
                  "  task 3: hash holds a value of storage class Blob, which TEXT cannot hold\n"
                  "  task 4: created_at holds a value of storage class Real, which BIGINT cannot "
                  "hold\n"
                  "  task 5: min_approvals holds a value of storage class Text, which INTEGER cannot "
                  "hold\n"
                  "  task 6: min_approvals holds 1099511627776, beyond the range of INTEGER\n"
                  "  task 8" +
                  nul + "  task 9" + nul + "  task 10" + nul + "  task 11" + nul + "  and 2 more\n");
    // One transaction: not even the table it made is left.
    EXPECT_EQ(PgSession(url()).query_int("SELECT count(*) FROM pg_class WHERE relname = 'tasks'"), 0);
}

TEST_F(CopyToPostgres, ARowTheDatabaseRefusesKeepsNothing) {
    make_file();
    SqliteFile(file).exec(
        "INSERT INTO tasks (id, name, role, key, address, hash, created_at, typename, json_data) "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "SELECT i, 'bulk ' || i, 'ROOT', 'k' || i, '0xa', '0xh', 5, 'AbortTask', "
        "'{\"AbortTask\":{\"key_to_abort\":\"x\"}}' FROM n");
    // The table as the server makes it, with a rule of the database's own
    // that a row far into the data breaks.
    { const auto server = serve_database(); }
    PgSession(url()).exec("ALTER TABLE tasks ADD CONSTRAINT late_row CHECK (name <> 'bulk 2900')");

    const auto result = copy_file_to(url());
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string(program) + ": " + url() +
                              ": new row for relation \"tasks\" violates check constraint \"late_row\" "
                              "(SQLSTATE 23514); nothing was copied\n");
    EXPECT_EQ(PgSession(url()).query_int("SELECT count(*) FROM tasks"), 0);
    EXPECT_EQ(PgSession(url()).query(
                  "SELECT pg_sequence_last_value(pg_get_serial_sequence('tasks', 'id')) IS NULL"),
              (Rows{{"t"}}));
}

TEST_F(CopyToPostgres, NeverShowsThePassword) {
    {
        auto server = serve_file();
        create(*server, task("one"));
    }
    const std::string shown =
        "postgresql://quorix:********@127.0.0.1:" + std::to_string(cluster.port()) + "/" + database;
    struct Case {
        const char* what;
        std::string url;
        int status;
        std::string detail; // in what it writes
        std::string secret;
    };
    const std::vector<Case> cases = {
        // The server's own settings in the URL are taken out before libpq sees it.
        {"copied", cluster.tcp_url(database) + "?quorix_pool_size=2&quorix_query_timeout_ms=20000", 0,
         "to " + shown + "?quorix_pool_size=2&quorix_query_timeout_ms=20000;", testing::test_password},
        {"refused", cluster.tcp_url(database), 1, shown + " already holds tasks", testing::test_password},
        {"wrong password", cluster.tcp_url(database, "Wr0ng-Secret"), 1, "password authentication failed",
         "Wr0ng-Secret"},
        {"a URI libpq refuses", "postgresql://quorix:Hidden%zzOne@127.0.0.1/" + database, 1,
         "invalid percent-encoded token", "Hidden"},
        {"nothing listens", "postgresql://quorix:Hidden-Two@127.0.0.1:1/" + database, 1, "Connection refused",
         "Hidden-Two"},
        {"a setting of the server out of range", cluster.tcp_url(database) + "?quorix_pool_size=0", 1,
         "QUORIX_DATABASE_URL: invalid value '0' for quorix_pool_size", testing::test_password},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = copy_file_to(c.url);
        EXPECT_EQ(result.exit_status, c.status) << result.err;
        const std::string written = result.out + result.err;
        EXPECT_NE(written.find(c.detail), std::string::npos) << written;
        EXPECT_EQ(written.find(c.secret), std::string::npos) << written;
    }
}

TEST_F(CopyToPostgres, UsageErrorsAndAMissingFile) {
    const std::string usage = "Usage: quorix-copy-to-postgres [--db-path PATH]\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool url;
        int status;
        std::string err;
    };
    const std::string missing = dir.file("missing.db");
    // A file SQLite opens as an empty database, without the server's table.
    const std::string empty = dir.file("empty.db");
    std::ofstream(empty).close();
    const std::vector<Case> cases = {
        {"no URL",
         {"--db-path", file},
         false,
         2,
         std::string(program) + ": QUORIX_DATABASE_URL is not set: it names the database to copy into\n" +
             usage},
        {"an unknown argument",
         {"--force"},
         true,
         2,
         std::string(program) + ": unknown argument '--force'\n" + usage},
        {"no path", {"--db-path"}, true, 2, std::string(program) + ": --db-path needs a value\n" + usage},
        {"a missing file",
         {"--db-path", missing},
         true,
         1,
         std::string(program) + ": cannot open the SQLite file " + missing +
             ": unable to open database file\n"},
        {"a file without the table",
         {"--db-path", empty},
         true,
         1,
         std::string(program) + ": reading the SQLite file " + empty +
             ": no such table: sqlite_sequence (code 1) in SQL at offset -1: SELECT seq FROM "
             "sqlite_sequence WHERE name = 'tasks'; nothing was copied\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EnvChanges env;
        if (c.url) {
            env["QUORIX_DATABASE_URL"] = url();
        }
        const auto result = copy(c.args, env);
        EXPECT_EQ(result.exit_status, c.status);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
    }
    EXPECT_FALSE(file_exists(missing));
    EXPECT_EQ(PgSession(url()).query_int("SELECT count(*) FROM pg_class WHERE relname = 'tasks'"), 0);

    const auto help = copy({"--help"}, {});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_NE(help.out.find(usage), std::string::npos) << help.out;
}

} // namespace
} // namespace quorix::e2e
