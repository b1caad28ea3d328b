// Texts that look like SQL, quotes, NUL bytes and non-ASCII against the real
// binary: stored and returned byte for byte, found only under their own key,
// and never able to change what a statement does. The file is checked through
// SQLite's C API as well, so the stored bytes are seen without the server.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "harness.hpp"
#include "task_api.hpp"

namespace quorix::e2e {
namespace {

using namespace std::string_literals;

// `label` names the case in SCOPED_TRACE, since many texts are unprintable.
struct OddText {
    std::string label;
    std::string text;
};

// Each is used as name, description, key, address, hash and inside `data`.
const std::vector<OddText> odd_texts = {
    {"comment", "' OR 1=1 --"},
    {"second statement", "'; DROP TABLE tasks; --"},
    {"role condition", "ROOT' OR '1'='1"},
    {"double quotes", R"("quoted" "")"},
    {"backslashes", R"(\ \' \" \\)"},
    {"LIKE wildcards", "%_%"},
    {"NUL inside", "a\0b"s},
    {"NUL at the end", "a\0"s},
    {"NUL alone", "\0"s},
    {"non-ASCII", "Grüße, 日本語, 😀"},
    {"combining mark and U+FFFF", "e\xcc\x81 \xef\xbf\xbf"},
    {"control characters", "tab\tnew\nline\rcr\x01\x1f\x7f"},
    {"path characters", "../a/b?c#d"},
    {"plus and percent", "a+b%20c%"},
    {"blank", " "},
    {"long", std::string(5000, '\'') + "--"},
};

// Lookups that match no stored key, though each is close to one.
const std::vector<std::string> near_misses = {
    "a",    "a\0b\0"s, "\0\0"s,       "A\0B"s,         "' or 1=1 --",       "' OR 1=1 -- ", "%",
    "%_%%", "*",       "' OR '1'='1", "\" OR \"\"=\"", "Grüsse, 日本語, 😀", "e\xcc\x81 ",   "' OR 1=1 --\0"s,
};

// Wraps `key` in AbortTask task data, escaped by json_string, so each odd text also passes through
// the nested JSON of `data`.
std::string abort_data(const std::string& key) {
    return "{\"AbortTask\":{\"key_to_abort\":" + json_string(key) + "}}";
}

// The bytes of every text column of the row with `key`, read through a
// connection of the test's own; the key is bound with its length, NULs included.
struct StoredRow {
    // Counts every row with the key; `texts` keeps only the columns of the last row stepped,
    // because it is cleared for each row.
    int matches = 0;
    std::vector<std::string> texts; // name, description, key, address, hash, typename, json_data
};

// Opens its own read-only connection and reads the row, then stores the table's row count in
// `total_rows`. If that count query yields no row, `total_rows` keeps its old value.
StoredRow stored_row(const std::string& path, const std::string& key, std::int64_t& total_rows) {
    StoredRow row;
    sqlite3* db = nullptr;
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // returning void.
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(
        sqlite3_prepare_v2(db,
                           "SELECT name, description, key, address, hash, typename, json_data FROM tasks "
                           "WHERE key = ?1",
                           -1, &stmt, nullptr),
        SQLITE_OK)
        << sqlite3_errmsg(db);
    // Bound with an explicit length, so a key such as "a\0b" matches on all three bytes rather
    // than stopping at the NUL. SQLITE_STATIC is enough here, because `key` outlives the
    // statement, which is finalized before the function returns.
    sqlite3_bind_text64(stmt, 1, key.data(), key.size(), SQLITE_STATIC, SQLITE_UTF8);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        ++row.matches;
        row.texts.clear();
        for (int column = 0; column < 7; ++column) {
            // Read as a blob with its byte count, so embedded NULs and non-UTF-8 bytes come back
            // unchanged; a zero-length value may give a null pointer, which becomes "".
            const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, column));
            row.texts.emplace_back(bytes == nullptr ? "" : bytes,
                                   static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
        }
    }
    sqlite3_finalize(stmt);
    // Reuses `stmt` for the count of all rows, which lets the caller check that nothing else was
    // inserted or deleted.
    sqlite3_prepare_v2(db, "SELECT count(*) FROM tasks", -1, &stmt, nullptr);
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        total_rows = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return row;
}

class Injection : public ::testing::Test {
protected:
    // Every test gets a fresh temporary directory, database file and server process, so rows never
    // leak between tests.
    void SetUp() override {
        server_ = ServerProcess::start({"--db-path", db_path()}, {}, dir_.path());
        client_.emplace(server_->port());
    }
    // A crash caused by any odd text shows up here even when every answer already looked right.
    void TearDown() override { EXPECT_TRUE(server_->running()) << "the server went down"; }

    [[nodiscard]] std::string db_path() const { return dir_.file("tasks.db"); }

    // Sends one request and reads its answer. On a missing answer it returns a default Answer so
    // that later checks fail instead of dereferencing an empty optional; the trace shows only the
    // first 100 characters of the request.
    Answer call(const std::string& request) {
        EXPECT_TRUE(client_->send(request));
        auto answer = client_->read_answer();
        EXPECT_TRUE(answer.has_value()) << request.substr(0, 100);
        return answer.value_or(Answer{});
    }

    // Creates the task and checks the answer against the values; returns its JSON.
    std::string create(const TaskValues& values, const std::string& canonical_role = "ROOT") {
        // The id and created_at cannot be predicted, so they are taken from the answer itself, and
        // the rest of the JSON is rebuilt from `values` and compared exactly.
        const auto answer = call(api_request("POST", "/tasks", values.body()));
        EXPECT_EQ(answer.status, 201) << answer.body;
        const auto expected =
            values.task_json(number_field(answer.body, "id").value_or(0),
                             number_field(answer.body, "created_at").value_or(0), canonical_role);
        EXPECT_EQ(answer.body, expected);
        return answer.body;
    }

    // Every task, as the list answers it.
    std::string all_tasks() { return call(get_request("/tasks")).body; }

    // The members are destroyed in reverse order: the client first, then the server, then the
    // directory.
    TempDir dir_;
    std::unique_ptr<ServerProcess> server_;
    std::optional<Client> client_;
};

TEST_F(Injection, OddTextsAreStoredAndReturnedByteForByte) {
    std::vector<std::string> created;
    // Every text field, including the key, gets the odd text, so a mishandled quote or NUL in any
    // column would change the JSON that create compares.
    for (const auto& [label, text] : odd_texts) {
        SCOPED_TRACE(label);
        TaskValues values;
        values.name = text;
        values.description = text;
        values.key = text;
        values.address = text;
        values.hash = text;
        values.data = abort_data(text);
        created.push_back(create(values));
    }
    // Joins the creation answers with commas; `list.size() > 1` is true once something follows
    // "[". The list must come back in creation order.
    std::string list = "[";
    for (const auto& json : created) {
        list += (list.size() > 1 ? "," : "") + json;
    }
    EXPECT_EQ(all_tasks(), list + "]");

    for (std::size_t i = 0; i < odd_texts.size(); ++i) {
        const auto& [label, text] = odd_texts[i];
        SCOPED_TRACE(label);
        // Looked up through the path, percent-encoded, so the NUL and control characters arrive
        // intact.
        const auto by_key = call(get_request("/tasks/key/" + percent_encode(text)));
        EXPECT_EQ(by_key.status, 200);
        EXPECT_EQ(by_key.body, created[i]) << "found another task, or changed bytes";
        const auto by_id =
            call(get_request("/tasks/" + std::to_string(number_field(created[i], "id").value_or(0))));
        EXPECT_EQ(by_id.body, created[i]);

        // The database itself must show exactly one row with this key, a table size equal to the
        // number of odd texts, and each column byte for byte, with "AbortTask" as the typename.
        std::int64_t rows = 0;
        const auto row = stored_row(db_path(), text, rows);
        EXPECT_EQ(row.matches, 1);
        EXPECT_EQ(rows, static_cast<std::int64_t>(odd_texts.size()));
        const std::vector<std::string> columns = {
            text, text, text, text, text, "AbortTask", abort_data(text)};
        EXPECT_EQ(row.texts, columns);
    }
    // The direct database check comes first and proves that each lookup really matches no stored
    // key; only then must the API answer 404 with an empty body.
    for (const auto& miss : near_misses) {
        std::int64_t rows = 0;
        ASSERT_EQ(stored_row(db_path(), miss, rows).matches, 0) << "not a near miss: " << miss;
        const auto answer = call(get_request("/tasks/key/" + percent_encode(miss)));
        EXPECT_EQ(answer.status, 404) << percent_encode(miss) << " found " << answer.body;
        EXPECT_EQ(answer.body, "");
    }
    // Compared against the same list as before the lookups, so no lookup may have added, removed
    // or changed a row.
    EXPECT_EQ(all_tasks(), list + "]") << "a lookup changed the table";
}

// JSON escapes in a request are decoded before anything is stored; the answer
// writes the decoded text in the server's own form.
TEST_F(Injection, EscapedTextsAreStoredDecoded) {
    struct Case {
        std::string sent; // JSON string literal as it appears in the body
        std::string decoded;
    };
    const std::vector<Case> cases = {
        {R"("\u0027 OR 1=1 --")", "' OR 1=1 --"},
        {R"("a\u0000b")", "a\0b"s},
        {R"("\u00e9\u65e5")", "é日"},
        {R"("\ud83d\ude00")", "😀"},
        {R"("\/\"\\")", R"(/"\)"},
        {R"("\b\f\n\r\t\u001f")", "\b\f\n\r\t\x1f"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.sent);
        // A plain key, so the row can be found afterwards without relying on the escapes being
        // decoded.
        const auto key = "escaped-" + std::to_string(i);
        // The body is written by hand so that the escapes reach the server as sent; `data` holds
        // the decoded text, escaped again by json_string.
        const auto body = R"({"name":)" + c.sent + R"(,"description":)" + c.sent +
                          R"(,"role":"root","key":")" + key + R"(","address":)" + c.sent +
                          R"(,"hash":"h","data":)" + json_string(abort_data(c.decoded)) + "}";
        const auto answer = call(api_request("POST", "/tasks", body));
        ASSERT_EQ(answer.status, 201) << answer.body;
        const TaskValues values{.name = c.decoded,
                                .description = c.decoded,
                                .key = key,
                                .address = c.decoded,
                                .hash = std::string("h"),
                                .data = abort_data(c.decoded)};
        // The expected JSON is built from the decoded values, so the server's own escaping of the
        // answer must match what task_json writes.
        EXPECT_EQ(answer.body, values.task_json(number_field(answer.body, "id").value_or(0),
                                                number_field(answer.body, "created_at").value_or(0)));
        std::int64_t rows = 0;
        const auto row = stored_row(db_path(), key, rows);
        ASSERT_EQ(row.matches, 1);
        // Column 0 is `name`: the stored bytes must be the decoded text, not the escape sequence.
        EXPECT_EQ(row.texts[0], c.decoded);
    }
}

// Roles, ids and query strings that carry SQL are refused before any
// statement runs, and the table stays as it was.
TEST_F(Injection, SqlInRolesIdsAndQueriesIsRefused) {
    TaskValues root;
    root.key = "root-task";
    TaskValues pauser;
    pauser.key = "pauser-task";
    pauser.role = "PAUSER_ROLE";
    const auto root_json = create(root);
    const auto pauser_json = create(pauser, "PAUSER_ROLE");
    // The snapshot taken here is compared at the end to prove that none of the refused requests
    // touched the table.
    const auto before = all_tasks();
    const auto id = std::to_string(number_field(root_json, "id").value_or(0));

    const std::string bad_active =
        "Failed to deserialize query string: active: provided string was not `true` or `false`";
    struct Case {
        std::string request;
        int status;
        std::string body;
    };
    // Role segments that carry SQL, NULs, a blank, a percent sign or non-ASCII get 400 with an
    // empty body. Lowercase "root" and "pauser_role" are accepted and return only their own task.
    // Ids with trailing text fail the i64 parse, which quotes the decoded text, NUL included.
    // Active values other than true or false give `bad_active`.
    const std::vector<Case> cases = {
        {get_request("/tasks/role/ROOT'%20OR%20'1'='1"), 400, ""},
        {get_request("/tasks/role/ROOT'--"), 400, ""},
        {get_request("/tasks/role/ROOT%00"), 400, ""},
        {get_request("/tasks/role/%00ROOT"), 400, ""},
        {get_request("/tasks/role/ROOT%20"), 400, ""},
        {get_request("/tasks/role/ROOT;"), 400, ""},
        {get_request("/tasks/role/%25"), 400, ""},
        {get_request("/tasks/role/PAUSER_ROLE'%20OR%20role%20LIKE%20'%25"), 400, ""},
        {get_request("/tasks/role/r%C3%B6ot"), 400, ""},
        {get_request("/tasks/role/root"), 200, "[" + root_json + "]"},
        {get_request("/tasks/role/pauser_role?active=true"), 200, "[" + pauser_json + "]"},
        {get_request("/tasks/" + id + "%20OR%201=1"), 400,
         "Invalid URL: Cannot parse `" + id + " OR 1=1` to a `i64`"},
        {get_request("/tasks/" + id + ";DELETE"), 400,
         "Invalid URL: Cannot parse `" + id + ";DELETE` to a `i64`"},
        {get_request("/tasks/" + id + "%00"), 400, "Invalid URL: Cannot parse `" + id + "\0` to a `i64`"s},
        {api_request("DELETE", "/tasks/0%20OR%201=1", {}, {}), 400,
         "Invalid URL: Cannot parse `0 OR 1=1` to a `i64`"},
        {api_request("PATCH", "/tasks/0%20OR%201=1/deactivate", {}, {}), 400,
         "Invalid URL: Cannot parse `0 OR 1=1` to a `i64`"},
        {get_request("/tasks?active=true'%20OR%20'1'='1"), 400, bad_active},
        {get_request("/tasks?active=true%00"), 400, bad_active},
        {get_request("/tasks/role/root?active=false%20OR%201=1"), 400, bad_active},
    };
    for (const auto& c : cases) {
        // Only the request line goes into failure messages, without the headers.
        const auto first_line = c.request.substr(0, c.request.find('\r'));
        const auto answer = call(c.request);
        EXPECT_EQ(answer.status, c.status) << first_line;
        EXPECT_EQ(answer.body, c.body) << first_line;
    }

    // In a body the role parser refuses them too, naming the text as sent.
    const std::vector<std::string> roles = {"ROOT' OR '1'='1", "ROOT\0"s, "ROOT --", "röot"};
    for (const auto& role : roles) {
        TaskValues values;
        // The key differs for each role, so a duplicate key can never be the cause of a refusal.
        values.key = "never-" + role;
        values.role = role;
        const auto answer = call(api_request("POST", "/tasks", values.body()));
        EXPECT_EQ(answer.status, 422) << role;
        EXPECT_NE(answer.body.find("role: Invalid role: invalid variant: " + role + " at line 1"),
                  std::string::npos)
            << answer.body;
        // Inside `data` the same role makes the task data undecodable.
        values.role = "ROOT";
        values.data =
            R"({"SetAdminRole":{"account":"0xa","role":)" + json_string(role) + R"(,"enable":true}})";
        EXPECT_EQ(call(api_request("POST", "/tasks", values.body())).status, 400) << role;
    }
    EXPECT_EQ(all_tasks(), before);
}

// A replacement whose texts carry SQL rewrites its own row and no other.
TEST_F(Injection, ReplacementWithSqlTextsChangesOnlyItsRow) {
    TaskValues first;
    first.key = "first";
    TaskValues second;
    second.key = "second";
    const auto first_json = create(first);
    const auto second_json = create(second);
    const auto id = number_field(first_json, "id").value_or(0);
    const auto created_at = number_field(first_json, "created_at").value_or(0);

    // Every text in the replacement looks like SQL aimed at other rows, and the key even names the
    // second task. Active and min_approvals change as well, so a partly applied update would show
    // up in the comparison.
    TaskValues replaced;
    replaced.name = "x', active = 0 WHERE 1=1 --";
    replaced.description = "'; UPDATE tasks SET name = 'gotcha'; --";
    replaced.key = "second' OR '1'='1";
    replaced.address = "\0"s;
    replaced.active = false;
    replaced.min_approvals = 255;
    const auto answer = call(api_request("PUT", "/tasks/" + std::to_string(id), replaced.body()));
    EXPECT_EQ(answer.status, 200);
    // created_at must survive the replacement; it is taken from the first creation.
    EXPECT_EQ(answer.body, replaced.task_json(id, created_at));
    // The replaced task keeps its place and id, while the second task stays byte-identical and is
    // still found under its own key.
    EXPECT_EQ(all_tasks(), "[" + answer.body + "," + second_json + "]");
    EXPECT_EQ(call(get_request("/tasks/key/second")).body, second_json);
    EXPECT_EQ(call(get_request("/tasks/key/" + percent_encode(replaced.key))).body, answer.body);
}

} // namespace
} // namespace quorix::e2e
