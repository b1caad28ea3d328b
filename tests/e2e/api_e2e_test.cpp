// The task API end to end against the real binary, on each store: exact
// bytes on the wire for a representative set of answers, the body size
// limit, clients that wait for `100 Continue`, the lifecycle of a task, and a
// connection that survives every kind of rejection; then one script of
// requests sent to a server on each store, whose answers must be the same
// bytes.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "harness.hpp"
#include "shared_server.hpp"
#include "task_api.hpp"

namespace quorix::e2e {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The cross-origin fields every regular answer carries, in the order the server writes them.
// Fields are compared as ordered vectors, so this order is part of what the tests expect.
const std::pair<std::string, std::string> allow_origin{"access-control-allow-origin", "*"};
const std::pair<std::string, std::string> vary{
    "vary", "origin, access-control-request-method, access-control-request-headers"};
const std::pair<std::string, std::string> expose{"access-control-expose-headers", "*"};
const std::pair<std::string, std::string> json_type{"content-type", "application/json"};
const std::pair<std::string, std::string> text_type{"content-type", "text/plain; charset=utf-8"};

// The value is the decimal byte count of the body. For example, length(16) gives the field
// content-length: 16.
std::pair<std::string, std::string> length(std::size_t n) {
    return {"content-length", std::to_string(n)};
}

// The fields of a regular answer as written: the application's, the
// cross-origin ones, then the length (absent for 204).
Fields regular(Fields own, std::optional<std::size_t> body_length) {
    // These fields are appended after the application's own fields because the comparison depends
    // on order. For example, regular({json_type}, 16) yields content-type, allow-origin, vary,
    // expose and then content-length: 16.
    own.push_back(allow_origin);
    own.push_back(vary);
    own.push_back(expose);
    // nullopt and 0 differ. regular({}, 0) ends with content-length: 0, while the 204 in Lifecycle
    // passes nullopt and expects no length field at all.
    if (body_length) {
        own.push_back(length(*body_length));
    }
    return own;
}

// Every field but date, which changes from second to second.
Fields without_date(const Answer& answer) {
    // The remaining fields keep the order they were received in, so the result can be compared
    // element by element with a Fields vector.
    Fields out;
    for (const auto& field : answer.headers) {
        if (field.first != "date") {
            out.push_back(field);
        }
    }
    return out;
}

// Builds the raw request bytes: the request line, a fixed host field, an optional content-type,
// the caller's extra fields (which must already end in CRLF), and then a length.
std::string request(std::string_view method, std::string_view target, std::string_view body = {},
                    std::optional<std::string_view> content_type = "application/json",
                    std::string_view extra_fields = {}) {
    std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nhost: x\r\n";
    if (content_type) {
        out += "content-type: " + std::string(*content_type) + "\r\n";
    }
    out += extra_fields;
    // POST and PUT always get a length, even with an empty body. So request("POST", "/tasks", "")
    // sends content-length: 0 and reaches the JSON parser. Other methods with no body send no
    // length at all.
    if (!body.empty() || method == "POST" || method == "PUT") {
        out += "content-length: " + std::to_string(body.size()) + "\r\n";
    }
    return out + "\r\n" + std::string(body);
}

// data is a JSON string holding escaped JSON, and it is the last member of every creation body.
// Lifecycle shows the server returning such a string as a nested object.
const std::string abort_data = R"("data":"{\"AbortTask\":{\"key_to_abort\":\"x\"}}")";

// extra is spliced in raw just before data, so it must end with a comma, as in creation("x",
// R"("min_approvals":256,)"). The closing brace comes after abort_data.
std::string creation(const std::string& key, const std::string& extra = {}) {
    return R"({"name":"n","role":"root","key":")" + key + R"(","address":"0xa","hash":"0xh",)" + extra +
           abort_data + "}";
}

// Every TEST_P below runs once for each store listed in INSTANTIATE_TEST_SUITE_P.
class ApiEndToEnd : public SharedServerTest {
protected:
    // Sends on `client` and reads the answer; a failed read fails the test.
    static Answer roundtrip(Client& client, const std::string& bytes, bool head = false) {
        // EXPECT rather than ASSERT lets this helper return a value. On failure it returns a
        // default Answer, so the caller's own checks fail instead of dereferencing an empty
        // optional.
        EXPECT_TRUE(client.send(bytes));
        // The HEAD case expects content-length 16 with an empty body, so head is passed on to keep
        // the reader from waiting for body bytes that never come.
        auto answer = client.read_answer(10s, head);
        EXPECT_TRUE(answer.has_value()) << bytes.substr(0, 200);
        return answer.value_or(Answer{});
    }
};

// The three store values; store_param_name turns each one into the test's name suffix.
INSTANTIATE_TEST_SUITE_P(Stores, ApiEndToEnd,
                         ::testing::Values(Store::sqlite, Store::postgres, Store::postgres_prepared),
                         store_param_name);

// One expected exchange. The status line, the ordered fields and the whole body must all match
// exactly.
struct WireCase {
    std::string request;
    std::string status_line;
    Fields fields; // without date
    std::string body;
    // Marks a request sent with HEAD, passed on to the reader as in roundtrip.
    bool head = false;
};

// All cases share one connection and run in order. Each answer therefore also shows that the
// connection survived the previous answer, including 4xx and 405 answers.
TEST_P(ApiEndToEnd, AnswersOnTheWire) {
    // This body is 16 bytes long, which is why the HEAD case spells out length 16.
    const std::string health = R"({"message":"OK"})";
    const std::string cannot = "Invalid URL: Cannot parse `abc` to a `i64`";
    const std::string bad_active =
        "Failed to deserialize query string: active: provided string was not `true` or `false`";
    const std::string unsupported = "Expected request with `Content-Type: application/json`";
    const std::string empty_body =
        "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0";
    const std::vector<WireCase> cases = {
        {get_request("/health"), "HTTP/1.1 200 OK", regular({json_type}, health.size()), health},
        {request("HEAD", "/health", {}, std::nullopt), "HTTP/1.1 200 OK", regular({json_type}, 16), "", true},
        {request("POST", "/health", {}, std::nullopt), "HTTP/1.1 405 Method Not Allowed",
         regular({{"allow", "GET,HEAD"}}, 0), ""},
        {request("DELETE", "/tasks", {}, std::nullopt), "HTTP/1.1 405 Method Not Allowed",
         regular({{"allow", "GET,HEAD,POST"}}, 0), ""},
        {request("OPTIONS", "/tasks/1", {}, std::nullopt,
                 "origin: https://example.org\r\naccess-control-request-method: PUT\r\n"),
         "HTTP/1.1 200 OK",
         {{"allow", "GET,HEAD,PUT,DELETE"},
          allow_origin,
          vary,
          {"access-control-allow-methods", "*"},
          {"access-control-allow-headers", "*"},
          length(0)},
         ""},
        {request("OPTIONS", "/nowhere", {}, std::nullopt),
         "HTTP/1.1 200 OK",
         {allow_origin,
          vary,
          {"access-control-allow-methods", "*"},
          {"access-control-allow-headers", "*"},
          length(0)},
         ""},
        {get_request("/nowhere"), "HTTP/1.1 404 Not Found", regular({}, 0), ""},
        {get_request("/tasks/"), "HTTP/1.1 404 Not Found", regular({}, 0), ""},
        {get_request("/tasks/abc"), "HTTP/1.1 400 Bad Request", regular({text_type}, cannot.size()), cannot},
        {get_request("/tasks/%FF"), "HTTP/1.1 400 Bad Request", regular({text_type}, 34),
         "Invalid URL: Invalid UTF-8 in `id`"},
        {get_request("/tasks?active=yes"), "HTTP/1.1 400 Bad Request",
         regular({text_type}, bad_active.size()), bad_active},
        {get_request("/tasks/role/ADMIN"), "HTTP/1.1 400 Bad Request", regular({}, 0), ""},
        {get_request("/tasks/424242"), "HTTP/1.1 404 Not Found", regular({}, 0), ""},
        {request("POST", "/tasks", creation("wire"), std::nullopt), "HTTP/1.1 415 Unsupported Media Type",
         regular({text_type}, unsupported.size()), unsupported},
        {request("POST", "/tasks", creation("wire"), "text/plain"), "HTTP/1.1 415 Unsupported Media Type",
         regular({text_type}, unsupported.size()), unsupported},
        {request("POST", "/tasks", ""), "HTTP/1.1 400 Bad Request", regular({text_type}, empty_body.size()),
         empty_body},
        // The path is decoded before anything about the body.
        {request("PUT", "/tasks/abc", "not json", std::nullopt), "HTTP/1.1 400 Bad Request",
         regular({text_type}, cannot.size()), cannot},
        {request("DELETE", "/tasks/424242"), "HTTP/1.1 404 Not Found", regular({}, 0), ""},
    };
    // The same client is reused for every case below; no case opens a new connection.
    auto client = connect();
    for (const auto& c : cases) {
        const auto answer = roundtrip(client, c.request, c.head);
        // The request line alone, used to tell failing cases apart in the messages.
        const auto first_line = c.request.substr(0, c.request.find('\r'));
        EXPECT_EQ(answer.status_line, c.status_line) << first_line;
        EXPECT_EQ(without_date(answer), c.fields) << first_line << "\n" << answer.describe();
        EXPECT_EQ(answer.body, c.body) << first_line;
    }
}

TEST_P(ApiEndToEnd, BodyOfExactlyTheLimitIsParsedOneByteMoreIsRefused) {
    // 2 × 1024 × 1024 bytes. The other tests send a length of 2'097'153, one past this.
    constexpr std::size_t limit = 2'097'152;
    struct Case {
        std::string body;
        int status;
    };
    // Padded with white space after the value, and with a long unknown member.
    auto spaced = creation("limit-spaces");
    // Pads with spaces up to exactly limit bytes. White space after a JSON value leaves the
    // document valid.
    spaced.resize(limit, ' ');
    // member is prefix, then a run of 'p', then tail. tail is "," followed by the creation body
    // without its opening brace. The result is one object whose first member is an unknown "pad",
    // and the run length makes the total exactly limit bytes.
    const auto prefix = std::string(R"({"pad":")");
    const auto tail = std::string(R"(",)") + creation("limit-member").substr(1);
    const auto member = prefix + std::string(limit - prefix.size() - tail.size(), 'p') + tail;
    auto over = creation("limit-over");
    // One byte past the limit, which must be refused with 413 and store nothing.
    over.resize(limit + 1, ' ');
    const std::vector<Case> cases = {{spaced, 201}, {member, 201}, {over, 413}};
    for (const auto& c : cases) {
        auto client = connect();
        const auto bytes = request("POST", "/tasks", c.body);
        // The body is sent on its own thread while this thread reads. A send that blocks on a full
        // socket buffer then cannot keep the answer from being read.
        std::thread sender([&] { client.send(bytes); });
        const auto answer = client.read_answer(30s);
        // The lambda captures client and bytes by reference, so it must finish before they go out
        // of scope at the end of the iteration.
        sender.join();
        ASSERT_TRUE(answer.has_value()) << c.body.size();
        EXPECT_EQ(answer->status, c.status) << c.body.size() << "\n" << answer->body.substr(0, 300);
        if (c.status == 413) {
            EXPECT_EQ(answer->body, "Failed to buffer the request body: length limit exceeded");
            EXPECT_EQ(answer->header("content-type"), "text/plain; charset=utf-8");
        }
    }
    // Checked after the loop; this confirms that the arithmetic for member really produced limit
    // bytes.
    ASSERT_EQ(member.size(), limit);
    auto client = connect();
    // The two accepted bodies stored their tasks; the refused one stored nothing.
    EXPECT_EQ(roundtrip(client, get_request("/tasks/key/limit-spaces")).status, 200);
    EXPECT_EQ(roundtrip(client, get_request("/tasks/key/limit-member")).status, 200);
    EXPECT_EQ(roundtrip(client, get_request("/tasks/key/limit-over")).status, 404);
}

// Reads the "id" of a task's JSON.
std::string id_of(const std::string& json) {
    // The +5 skips the five characters of "id": and the value runs up to the next comma. For
    // example, {"id":12,"name":…} gives "12". This relies on id being followed by another member.
    const auto start = json.find("\"id\":") + 5;
    return json.substr(start, json.find(',', start) - start);
}

// Create, read, replace, deactivate, list by role and delete one task over a single connection,
// then check that both reading and deleting it again answer 404.
TEST_P(ApiEndToEnd, Lifecycle) {
    auto client = connect();
    const auto created = roundtrip(client, request("POST", "/tasks", creation("life")));
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(created.header("content-type"), "application/json");
    const auto id = id_of(created.body);
    const auto path = "/tasks/" + id;

    const auto read = roundtrip(client, get_request(path));
    EXPECT_EQ(read.status, 200);
    // Reading back gives the creation answer byte for byte.
    EXPECT_EQ(read.body, created.body);

    // A full replacement with no description member, a role in upper case, and data holding a
    // different action.
    const auto update = R"({"name":"renamed","role":"PAUSER_ROLE","key":"life","address":"0xa","hash":"0xh",)"
                        R"("active":true,"min_approvals":4,"data":"{\"FrozeToken\":{\"enable\":false}}"})";
    const auto updated = roundtrip(client, request("PUT", path, update));
    EXPECT_EQ(updated.status, 200) << updated.body;
    // The omitted description comes back as null, and the role is echoed as it was sent.
    EXPECT_NE(updated.body.find(R"("name":"renamed","description":null,"role":"PAUSER_ROLE")"),
              std::string::npos)
        << updated.body;
    // data, sent as a JSON string, comes back as a nested object.
    EXPECT_NE(updated.body.find(R"("min_approvals":4,"data":{"FrozeToken":{"enable":false}}})"),
              std::string::npos)
        << updated.body;

    // PATCH is sent with neither a body nor a content type.
    const auto deactivated = roundtrip(client, request("PATCH", path + "/deactivate", {}, std::nullopt));
    EXPECT_EQ(deactivated.status, 200);
    EXPECT_NE(deactivated.body.find(R"("active":false)"), std::string::npos) << deactivated.body;

    const auto inactive = roundtrip(client, get_request("/tasks/role/pauser_role?active=false"));
    EXPECT_EQ(inactive.status, 200);
    // The role in the path is lower case while the update sent upper case, and the task is still
    // found. The list is a JSON array with no spaces, holding exactly the deactivated task.
    EXPECT_EQ(inactive.body, "[" + deactivated.body + "]");

    const auto deleted = roundtrip(client, request("DELETE", path, {}, std::nullopt));
    EXPECT_EQ(deleted.status_line, "HTTP/1.1 204 No Content");
    // A 204 still carries the cross-origin fields but has no content-length.
    EXPECT_EQ(without_date(deleted), regular({}, std::nullopt));
    EXPECT_EQ(deleted.body, "");

    // After deletion, both a read and a second delete answer 404.
    EXPECT_EQ(roundtrip(client, get_request(path)).status, 404);
    EXPECT_EQ(roundtrip(client, request("DELETE", path, {}, std::nullopt)).status, 404);
}

// A client that sends `expect: 100-continue` waits for `100 Continue` before
// its body. The server asks for the body only when the route reads one and
// what it decodes before the body (path, content type) passes; any other
// answer is final, sent at once, and the connection then closes without the
// body being read.
TEST_P(ApiEndToEnd, ClientsWaitingForContinue) {
    const std::string expect = "expect: 100-continue\r\n";
    // Builds only the head of a request, with expect: 100-continue and a length for a body sent
    // later. The length need not match anything actually sent, as in the 2'097'153 case, which
    // sends no body.
    const auto head = [&](std::string_view method, std::string_view target, std::size_t body_size,
                          std::optional<std::string_view> content_type = "application/json") {
        std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nhost: x\r\n";
        if (content_type) {
            out += "content-type: " + std::string(*content_type) + "\r\n";
        }
        return out + expect + "content-length: " + std::to_string(body_size) + "\r\n\r\n";
    };
    // This connection creates one task to update and one to delete, and afterwards checks both
    // results.
    auto setup = connect();
    const auto kept = roundtrip(setup, request("POST", "/tasks", creation("continue-kept")));
    ASSERT_EQ(kept.status, 201);
    const auto doomed = roundtrip(setup, request("POST", "/tasks", creation("continue-doomed")));
    ASSERT_EQ(doomed.status, 201);
    // Keeps the key continue-kept and adds min_approvals 2; the final check at the end of the test
    // looks for that value.
    const auto update = creation("continue-kept", R"("active":true,"min_approvals":2,)");
    struct Case {
        std::string name;
        std::string head;
        std::string body; // sent after a 100, or regardless when there is none
        bool asked;       // the server answers 100 Continue first
        int status;
    };
    const std::vector<Case> cases = {
        {"creation", head("POST", "/tasks", creation("continue-new").size()), creation("continue-new"), true,
         201},
        {"update", head("PUT", "/tasks/" + id_of(kept.body), update.size()), update, true, 200},
        {"malformed body after the 100", head("POST", "/tasks", 5), "{\"a\":", true, 400},
        {"no JSON content type", head("POST", "/tasks", 2, "text/plain"), "{}", false, 415},
        {"no content type", head("POST", "/tasks", 2, std::nullopt), "{}", false, 415},
        {"path refused before the content type", head("PUT", "/tasks/abc", 2, std::nullopt), "{}", false,
         400},
        {"path refused", head("PUT", "/tasks/abc", 2), "{}", false, 400},
        {"body too large", head("POST", "/tasks", 2'097'153), "", false, 413},
        {"route without a body", head("DELETE", "/tasks/" + id_of(doomed.body), 2), "{}", false, 204},
        {"read with a body", head("GET", "/tasks/" + id_of(kept.body), 2), "{}", false, 200},
        {"no such method", head("POST", "/health", 2), "{}", false, 405},
        {"no such route", head("POST", "/nowhere", 2), "{}", false, 404},
        {"preflight", head("OPTIONS", "/tasks", 2), "{}", false, 200},
    };
    // Each case gets a fresh connection, because the cases that are not asked for their body end
    // with the connection closed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = connect();
        ASSERT_TRUE(client.send(c.head));
        // For asked cases, this first answer is the interim 100; the final answer is read after
        // the body has been sent.
        auto answer = client.read_answer();
        ASSERT_TRUE(answer.has_value());
        if (c.asked) {
            EXPECT_EQ(answer->status_line, "HTTP/1.1 100 Continue");
            // The interim answer has no fields at all, not even the cross-origin ones.
            EXPECT_TRUE(answer->headers.empty()) << answer->describe();
            ASSERT_TRUE(client.send(c.body));
            answer = client.read_answer();
            ASSERT_TRUE(answer.has_value());
        }
        EXPECT_EQ(answer->status, c.status) << answer->body;
        // Only after a body was asked for and read does the connection stay open, with no
        // connection field in the answer.
        if (c.asked && c.status != 413) {
            // The body was read: the connection goes on.
            EXPECT_FALSE(answer->header("connection").has_value());
            EXPECT_EQ(roundtrip(client, get_request("/health")).status, 200);
        } else {
            // A body sent anyway is never taken for a request.
            EXPECT_EQ(answer->header("connection"), "close");
            // The unread body and a health request are sent together. The check then expects the
            // connection to close with nothing more written, so neither one is served.
            client.send(c.body + get_request("/health"));
            EXPECT_TRUE(client.closed_without_bytes());
        }
    }
    // Confirms that the DELETE case, sent with a body that was never read, really deleted the
    // task.
    EXPECT_EQ(roundtrip(setup, get_request("/tasks/" + id_of(doomed.body))).status, 404);
    const auto updated = roundtrip(setup, get_request("/tasks/" + id_of(kept.body)));
    EXPECT_NE(updated.body.find(R"("min_approvals":2)"), std::string::npos) << updated.body;
}

// Every kind of rejection, many times over one connection, leaves the server
// answering.
TEST_P(ApiEndToEnd, RejectionsDoNotWearTheServerDown) {
    // Creates the key taken, so that the duplicate creation case below answers 500.
    auto setup = connect();
    ASSERT_EQ(roundtrip(setup, request("POST", "/tasks", creation("taken"))).status, 201);
    // Among these cases, 200 opening brackets as the whole body give 422 but give 400 as a member
    // value. min_approvals 256 gives 422, while 255 is accepted in the store comparison test.
    const std::vector<std::pair<std::string, int>> cases = {
        {get_request("/tasks/abc"), 400},
        {get_request("/tasks/%FF"), 400},
        {get_request("/tasks/key/%C3%28"), 400},
        {get_request("/tasks/role/%FF"), 400},
        {get_request("/tasks?active=1"), 400},
        {get_request("/tasks?active=true&active=true"), 400},
        {get_request("/tasks/role/ADMIN"), 400},
        {request("POST", "/tasks", creation("x"), std::nullopt), 415},
        {request("POST", "/tasks", creation("x"), "text/json"), 415},
        {request("POST", "/tasks", "{\"name\":"), 400},
        {request("POST", "/tasks", std::string(200, '[')), 422},
        {request("POST", "/tasks", "{\"x\":" + std::string(200, '[')), 400},
        {request("POST", "/tasks", "{}"), 422},
        {request("POST", "/tasks", creation("x") + "{}"), 400},
        {request("POST", "/tasks", creation("x", R"("min_approvals":256,)")), 422},
        {request("POST", "/tasks",
                 R"({"name":"n","role":"root","key":"y","address":"a","hash":"h","data":"no"})"),
         400},
        {request("POST", "/tasks", creation("taken")), 500},
        {request("PUT", "/tasks/abc", "x", std::nullopt), 400},
        {request("PUT", "/tasks/1", creation("x")), 422},
        {request("PATCH", "/tasks/999999/deactivate", {}, std::nullopt), 404},
        {request("OPTIONS", "/tasks/1", "ignored", "text/plain"), 200},
        {request("TRACE", "/tasks", {}, std::nullopt), 405},
        {get_request("/nowhere"), 404},
    };
    auto client = connect();
    // 23 cases, each sent 100 times in a row on one connection: 2300 requests. The OPTIONS case
    // carries a 7-byte body, so the rounds that follow it also show those bytes were consumed.
    for (const auto& [bytes, status] : cases) {
        for (int i = 0; i < 100; ++i) {
            const auto answer = roundtrip(client, bytes);
            ASSERT_EQ(answer.status, status) << bytes.substr(0, 120) << " (round " << i << ")";
        }
    }
    // A body past the limit closes its connection; repeat it on new ones.
    for (int i = 0; i < 20; ++i) {
        // Each attempt needs a new connection because the previous one is closed. Only the head is
        // sent; the server answers from the declared length alone.
        auto once = connect();
        once.send("POST /tasks HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: "
                  "2097153\r\n\r\n");
        const auto answer = once.read_answer();
        ASSERT_TRUE(answer.has_value());
        ASSERT_EQ(answer->status, 413);
    }
    // The long-lived connection still answers after all the rejections and after the 413s on other
    // connections.
    const auto health = roundtrip(client, get_request("/health"));
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"message":"OK"})");
    auto fresh = connect();
    EXPECT_EQ(roundtrip(fresh, get_request("/health")).status, 200);
    // Key x was never stored, since every creation that used it was refused.
    EXPECT_EQ(roundtrip(fresh, get_request("/tasks/key/x")).status, 404);
}

// ---------------------------------------------------------------- both stores

// A server on a fresh store, and SQL on that store's database behind the
// server's back (only SQL that both databases read alike).
class ScriptedServer {
public:
    // Members are initialized in declaration order: store_, dir_, fresh_, server_. dir_ is
    // therefore ready when new_store uses it, and the server starts only once fresh_ holds its
    // arguments.
    explicit ScriptedServer(Store store) : store_(store), fresh_(new_store(store, dir_)) {
        server_ = ServerProcess::start(fresh_.args, fresh_.env, dir_.path());
    }

    // PostgreSQL is reached through a session on the store's URL. SQLite opens tasks.db in the
    // temporary directory directly while the server also has it open.
    void sql(const std::string& text) {
        if (store_ != Store::sqlite) {
            testing::PgSession(fresh_.url).exec(text);
            return;
        }
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(dir_.file("tasks.db").c_str(), &db), SQLITE_OK);
        // Waits up to 5000 ms on the server's locks instead of failing with SQLITE_BUSY at once.
        sqlite3_busy_timeout(db, 5000);
        char* error = nullptr;
        // The SQLite error text is shown on failure; sqlite3_free accepts null, so the call below
        // is fine when there was no error.
        EXPECT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << (error ? error : "");
        sqlite3_free(error);
        // Closed after every statement, so no connection is held between steps.
        sqlite3_close(db);
    }

    Answer send(Client& client, const std::string& bytes) {
        EXPECT_TRUE(client.send(bytes));
        // HEAD is detected from the request bytes themselves, so the script needs no separate
        // flag.
        const bool head = bytes.starts_with("HEAD ");
        auto answer = client.read_answer(10s, head);
        EXPECT_TRUE(answer.has_value()) << store_name(store_) << ": " << bytes.substr(0, 100);
        return answer.value_or(Answer{});
    }

    ServerProcess& server() { return *server_; }
    [[nodiscard]] Store store() const { return store_; }

private:
    Store store_;
    TempDir dir_;
    NewStore fresh_;
    std::unique_ptr<ServerProcess> server_;
};

// An answer as compared across the stores: the status line, every field but
// date, and the body with each creation time replaced (the servers write
// them in different seconds).
std::string comparable(const Answer& answer) {
    // Plain text, so that a mismatch between stores prints both answers readably.
    std::string out = answer.status_line + "\n";
    for (const auto& [name, value] : answer.headers) {
        if (name != "date") {
            out += name + ": " + value + "\n";
        }
    }
    std::string body = answer.body;
    const std::string field = "\"created_at\":";
    // Replaces the digits after each "created_at": with T. For example, "created_at":123, becomes
    // "created_at":T,. The search resumes one past the match so it moves on, and only digits are
    // replaced, so any other value stays as it is.
    for (auto at = body.find(field); at != std::string::npos; at = body.find(field, at + 1)) {
        auto end = at + field.size();
        while (end < body.size() && body[end] >= '0' && body[end] <= '9') {
            ++end;
        }
        body.replace(at + field.size(), end - at - field.size(), "T");
    }
    return out + "\n" + body;
}

TEST(SqliteAndPostgres, AnswerEveryRequestAlike) {
    // t1 keeps the defaults apart from its key. t2 mixes non-ASCII UTF-8, a quote, a backslash, a
    // tab, a control byte, an empty description, inactive status and 255 approvals. t4 has a
    // 5000-byte key. taken is t1b with t3's key, so replacing task 1 with it answers 500.
    TaskValues t1;
    t1.key = "t1";
    TaskValues t2;
    t2.key = "caf\xc3\xa9 key/with spaces";
    t2.name = "na\xc3\xafve \"q\" \\ \t\x01";
    t2.description = "";
    t2.role = "fee_admin_role";
    t2.active = false;
    t2.min_approvals = 255;
    t2.data =
        R"({"SetFeeSettings":{"enabled":true,"vip_rate":5,"default_rate":10,"min_fee":"1","max_fee":"100"}})";
    TaskValues t3;
    t3.key = "t3";
    t3.role = "MINT_ADMIN_ROLE";
    t3.description = "d";
    TaskValues t4;
    t4.key = std::string(5000, 'k');
    TaskValues t5;
    t5.key = "t5";
    TaskValues t1b = t1;
    t1b.key = "t1b";
    t1b.name = "renamed";
    t1b.role = "PAUSER_ROLE";
    t1b.min_approvals = 7;
    t1b.data = R"({"FrozeToken":{"enable":false}})";
    TaskValues taken = t1b;
    taken.key = "t3";

    // A step holds either a request or sql, never both. sql steps carry status 0, which is never
    // checked.
    struct Step {
        std::string request; // or
        std::string sql;     // run behind the server's back
        int status = 0;      // the answer's, the same on both
    };
    const auto post = [](const TaskValues& v, int status) {
        return Step{api_request("POST", "/tasks", v.body()), {}, status};
    };
    const auto get = [](const std::string& target, int status) {
        return Step{api_request("GET", target, {}, std::nullopt), {}, status};
    };
    const auto sql = [](const std::string& text) { return Step{{}, text, 0}; };
    // Ids go 1 for t1, 2 for t2, 3 for t3, 4 for t4 and 5 for t5. 9223372036854775807 is 2^63−1,
    // the largest i64, so it parses and answers 404 rather than 400.
    const std::vector<Step> script = {
        get("/tasks", 200),
        post(t1, 201),
        post(t2, 201),
        post(t1, 500), // the key is taken, and no id is used up
        post(t3, 201),
        post(t4, 201),
        get("/tasks", 200),
        get("/tasks?active=true", 200),
        get("/tasks?active=false", 200),
        get("/tasks/role/root", 200),
        get("/tasks/role/MINT_ADMIN_ROLE?active=true", 200),
        get("/tasks/role/FEE_ADMIN_ROLE?active=false", 200),
        get("/tasks/key/" + percent_encode(t2.key), 200),
        get("/tasks/key/" + t4.key, 200),
        get("/tasks/key/T1", 404),
        get("/tasks/2", 200),
        {api_request("HEAD", "/tasks/2", {}, std::nullopt), {}, 200},
        {api_request("PUT", "/tasks/1", t1b.body()), {}, 200},
        {api_request("PUT", "/tasks/1", taken.body()), {}, 500},
        get("/tasks/1", 200),
        {api_request("PUT", "/tasks/99", t1b.body()), {}, 404},
        {api_request("PATCH", "/tasks/3/deactivate", {}, std::nullopt), {}, 200},
        {api_request("PATCH", "/tasks/3/deactivate", {}, std::nullopt), {}, 200},
        {api_request("DELETE", "/tasks/4", {}, std::nullopt), {}, 204},
        {api_request("DELETE", "/tasks/4", {}, std::nullopt), {}, 404},
        post(t5, 201), // id 5: the deleted 4 is not used again
        get("/tasks/4", 404),
        get("/tasks/0", 404),
        get("/tasks/-1", 404),
        get("/tasks/9223372036854775807", 404),
        get("/tasks", 200),
        // Rows that another program wrote and that cannot become tasks.
        sql("UPDATE tasks SET role = 'NOT_A_ROLE' WHERE key = 't5'"),
        get("/tasks/5", 500),
        get("/tasks/key/t5", 500),
        get("/tasks", 500),
        get("/tasks/role/ROOT", 200),
        sql("UPDATE tasks SET role = 'root', json_data = 'garbage' WHERE key = 't5'"),
        get("/tasks/5", 500),
        get("/tasks?active=true", 500),
        sql("UPDATE tasks SET json_data = '{\"AbortTask\":{\"key_to_abort\":\"y\"}}' WHERE key = 't5'"),
        get("/tasks/5", 200), // a role in another letter case reads, but is not found by role
        get("/tasks/role/ROOT", 200),
        get("/tasks", 200),
    };

    // PostgreSQL with its statements unnamed and prepared: rows changed
    // behind the server's back read alike either way.
    ScriptedServer sqlite(Store::sqlite);
    // Two PostgreSQL servers, one for each statement mode. to_postgres[p] is the client for
    // postgres[p].
    std::vector<std::unique_ptr<ScriptedServer>> postgres;
    std::vector<Client> to_postgres;
    for (const Store store : {Store::postgres, Store::postgres_prepared}) {
        postgres.push_back(std::make_unique<ScriptedServer>(store));
        to_postgres.emplace_back(postgres.back()->server().port());
    }
    Client to_sqlite(sqlite.server().port());
    for (std::size_t i = 0; i < script.size(); ++i) {
        const Step& step = script[i];
        // SQL runs on all three databases before the next request, so every server reads the same
        // rows.
        if (!step.sql.empty()) {
            sqlite.sql(step.sql);
            for (auto& server : postgres) {
                server->sql(step.sql);
            }
            continue;
        }
        // The request line is capped at 100 characters because t4's key makes it over 5000.
        const std::string first_line =
            step.request.substr(0, std::min<std::size_t>(step.request.find('\r'), 100));
        SCOPED_TRACE("step " + std::to_string(i) + ": " + first_line);
        const Answer from_sqlite = sqlite.send(to_sqlite, step.request);
        // Only SQLite's status is checked against the script. Each PostgreSQL answer must equal
        // SQLite's after dates and creation times are masked, so all three agree.
        EXPECT_EQ(from_sqlite.status, step.status) << from_sqlite.body.substr(0, 200);
        for (std::size_t p = 0; p < postgres.size(); ++p) {
            SCOPED_TRACE(store_name(postgres[p]->store()));
            const Answer from_postgres = postgres[p]->send(to_postgres[p], step.request);
            EXPECT_EQ(comparable(from_postgres), comparable(from_sqlite));
        }
    }
    // Each wrote the one diagnostic line of each lookup of the unknown role.
    const std::string sqlite_err = sqlite.server().kill_and_read_err();
    // Each PostgreSQL server must have written exactly the same error text as SQLite.
    EXPECT_EQ(sqlite_err, "role str: NOT_A_ROLE\nrole str: NOT_A_ROLE\n");
    for (auto& server : postgres) {
        EXPECT_EQ(server->server().kill_and_read_err(), sqlite_err) << store_name(server->store());
    }
}

} // namespace
} // namespace quorix::e2e
