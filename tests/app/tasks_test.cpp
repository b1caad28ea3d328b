// The task endpoints through the whole application on an in-memory store:
// every answer compared byte for byte, and the table checked afterwards.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app_fixture.hpp"

namespace quorix {
namespace {

using namespace quorix::testing;

// Three seeded tasks: their creation bodies and their JSON once stored.
const std::string create1 = R"({"name":"first","role":"root","key":"k1","address":"0xaddr","hash":"0xhash",)"
                            R"("data":"{\"AbortTask\":{\"key_to_abort\":\"k\"}}"})";
// The lowercase role is stored uppercased. The key keeps its space, and active and min_approvals
// are given explicitly. data is a JSON string whose text is itself a quoted JSON string, yet task2
// stores it as the object.
const std::string create2 =
    R"({"name":"second","description":"","role":"mint_admin_role","key":"a b","address":"0xaddr",)"
    R"("hash":"0xhash","active":false,"min_approvals":3,)"
    R"("data":"\"{\\\"SetDecimals\\\":{\\\"new_decimals\\\":18}}\""})";
// The description holds an escaped quote, and min_approvals is 255; both come back unchanged in
// task3.
const std::string create3 =
    R"({"name":"third","description":"d\"q","role":"MINT_ADMIN_ROLE","key":"K3","address":"0xaddr",)"
    R"("hash":"0xhash","active":true,"min_approvals":255,"data":"{\"FrozeToken\":{\"enable\":true}}"})";

// create1 as read back: the omitted description is null, the role is uppercased, active defaults
// to true and min_approvals to 1, and the data string becomes an object. created_at is the value
// that fix_times writes.
const std::string task1 =
    R"({"id":1,"name":"first","description":null,"role":"ROOT","key":"k1","address":"0xaddr","hash":"0xhash",)"
    R"("active":true,"created_at":1718000000,"min_approvals":1,"data":{"AbortTask":{"key_to_abort":"k"}}})";
const std::string task2 =
    R"({"id":2,"name":"second","description":"","role":"MINT_ADMIN_ROLE","key":"a b","address":"0xaddr",)"
    R"("hash":"0xhash","active":false,"created_at":1718000000,"min_approvals":3,)"
    R"("data":{"SetDecimals":{"new_decimals":18}}})";
const std::string task3 =
    R"({"id":3,"name":"third","description":"d\"q","role":"MINT_ADMIN_ROLE","key":"K3","address":"0xaddr",)"
    R"("hash":"0xhash","active":true,"created_at":1718000000,"min_approvals":255,)"
    R"("data":{"FrozeToken":{"enable":true}}})";

// A comma goes in front of every element after the first, because out already has more than "[" by
// then. {a,b} gives "[a,b]", and an empty vector gives "[]".
std::string list(const std::vector<std::string>& tasks) {
    std::string out = "[";
    for (const auto& task : tasks) {
        out += (out.size() > 1 ? "," : "") + task;
    }
    return out + "]";
}

// In id order, the order the seeded list is expected in.
const std::string all = list({task1, task2, task3});

// The id segment is quoted after percent-decoding, exactly as received.
std::string cannot_parse(const std::string& value) {
    return "Invalid URL: Cannot parse `" + value + "` to a `i64`";
}
// The exact 400 texts for the active filter. Only the lowercase words true and false are accepted,
// and a second active is refused even when it repeats the same value.
const std::string bad_active =
    "Failed to deserialize query string: active: provided string was not `true` or `false`";
const std::string duplicate_active = "Failed to deserialize query string: duplicate field `active`";
// Answered with 415 when the content type is missing or is not a JSON type.
const std::string unsupported = "Expected request with `Content-Type: application/json`";
// Prefix of the 400 for a body that is not valid JSON text. data_error below prefixes the 422 for
// valid JSON of the wrong shape.
const std::string parse_error = "Failed to parse the request body as JSON: ";
const std::string data_error = "Failed to deserialize the JSON body into the target type: ";

// Each test gets a fresh fixture, so the seeds always take ids 1, 2 and 3 in order. fix_times then
// sets created_at so answers compare byte for byte.
class Seeded : public AppTest {
protected:
    Seeded() {
        for (const auto* body : {&create1, &create2, &create3}) {
            // EXPECT records a failed seed and keeps going; the streamed body names the seed that
            // failed.
            EXPECT_EQ(send("POST", "/tasks", *body).status, 201u) << *body;
        }
        fix_times();
    }
};

// content_type is a string_view, so it must point at storage that outlives the Case; the defaults
// and the cases use literals.
struct Case {
    std::string method;
    std::string target;
    Observed expected;
    std::string body = {};
    std::optional<std::string_view> content_type = "application/json";
    bool too_large = false;
};

// Reads on an empty store: list routes give "[]", and single-item routes give a bare 404.
TEST_F(AppTest, EmptyStoreListsNothing) {
    EXPECT_EQ(send("GET", "/tasks"), ok("[]"));
    EXPECT_EQ(send("GET", "/tasks?active=true"), ok("[]"));
    EXPECT_EQ(send("GET", "/tasks/role/ROOT"), ok("[]"));
    EXPECT_EQ(send("GET", "/tasks/1"), bare(404));
    EXPECT_EQ(send("GET", "/tasks/key/k1"), bare(404));
}

// Every case runs against the same seeded store, and none of them writes.
TEST_F(Seeded, Reads) {
    // Ids accept a leading '+' and leading zeros and are percent-decoded before parsing. 0 and -1
    // parse but find nothing, and 9223372036854775808 is one past the i64 maximum. Keys match
    // exactly, and '+' is not a space. Roles ignore letter case, and an unknown role is a bare
    // 400. On the role route, a bad active filter wins over an unknown role, but invalid UTF-8 in
    // the role wins over the filter. The key route ignores the query.
    const std::vector<Case> cases = {
        // Lists and the active filter.
        {"GET", "/tasks", ok(all)},
        {"GET", "/tasks?", ok(all)},
        {"GET", "/tasks?active=true", ok(list({task1, task3}))},
        {"GET", "/tasks?active=false", ok(list({task2}))},
        {"GET", "/tasks?foo=bar", ok(all)},
        {"GET", "/tasks?Active=true", ok(all)},
        {"GET", "/tasks?active=true&x=1&y", ok(list({task1, task3}))},
        {"GET", "/tasks?active=TRUE", text(400, bad_active)},
        {"GET", "/tasks?active=1", text(400, bad_active)},
        {"GET", "/tasks?active=", text(400, bad_active)},
        {"GET", "/tasks?active", text(400, bad_active)},
        {"GET", "/tasks?active=yes", text(400, bad_active)},
        {"GET", "/tasks?active=true&active=true", text(400, duplicate_active)},
        // By id.
        {"GET", "/tasks/1", ok(task1)},
        {"GET", "/tasks/+1", ok(task1)},
        {"GET", "/tasks/0003", ok(task3)},
        {"GET", "/tasks/%32", ok(task2)},
        {"GET", "/tasks/99", bare(404)},
        {"GET", "/tasks/0", bare(404)},
        {"GET", "/tasks/-1", bare(404)},
        {"GET", "/tasks/abc", text(400, cannot_parse("abc"))},
        {"GET", "/tasks/+", text(400, cannot_parse("+"))},
        {"GET", "/tasks/1.0", text(400, cannot_parse("1.0"))},
        {"GET", "/tasks/%201", text(400, cannot_parse(" 1"))},
        {"GET", "/tasks/9223372036854775808", text(400, cannot_parse("9223372036854775808"))},
        {"GET", "/tasks/%FF", text(400, "Invalid URL: Invalid UTF-8 in `id`")},
        {"GET", "/tasks/role", text(400, cannot_parse("role"))},
        {"GET", "/tasks/key", text(400, cannot_parse("key"))},
        // By key: exact, after percent-decoding, '+' kept.
        {"GET", "/tasks/key/k1", ok(task1)},
        {"GET", "/tasks/key/a%20b", ok(task2)},
        {"GET", "/tasks/key/a+b", bare(404)},
        {"GET", "/tasks/key/K1", bare(404)},
        {"GET", "/tasks/key/k3", bare(404)},
        {"GET", "/tasks/key/K3?active=nonsense", ok(task3)},
        {"GET", "/tasks/key/%C3%28", text(400, "Invalid URL: Invalid UTF-8 in `key`")},
        // By role: any letter case, then the filter.
        {"GET", "/tasks/role/ROOT", ok(list({task1}))},
        {"GET", "/tasks/role/root", ok(list({task1}))},
        {"GET", "/tasks/role/mint_admin_role", ok(list({task2, task3}))},
        {"GET", "/tasks/role/Mint_Admin_Role", ok(list({task2, task3}))},
        {"GET", "/tasks/role/MINT_ADMIN_ROLE?active=false", ok(list({task2}))},
        {"GET", "/tasks/role/MINT_ADMIN_ROLE?active=true", ok(list({task3}))},
        {"GET", "/tasks/role/PAUSER_ROLE", ok("[]")},
        {"GET", "/tasks/role/ADMIN", bare(400)},
        {"GET", "/tasks/role/ROOT%20", bare(400)},
        {"GET", "/tasks/role/ADMIN?active=maybe", text(400, bad_active)},
        {"GET", "/tasks/role/ROOT?active=true&active=false", text(400, duplicate_active)},
        {"GET", "/tasks/role/%FF?active=maybe", text(400, "Invalid URL: Invalid UTF-8 in `role`")},
        // A body sent with a read is neither read nor checked.
        {"GET", "/tasks/1", ok(task1), "not json", "text/plain"},
        {"GET", "/tasks", ok(all), "{", std::nullopt},
        // HEAD: the GET answer's length, no body.
        {"HEAD", "/tasks/1", {200, regular({json_type}), "", task1.size()}},
        {"HEAD", "/tasks", {200, regular({json_type}), "", all.size()}},
        {"HEAD", "/tasks/99", {404, regular(), "", 0}},
        {"HEAD", "/tasks/abc", {400, regular({text_type}), "", cannot_parse("abc").size()}},
    };
    // All cases run in one test, so the streamed method and target name the case that failed.
    for (const auto& c : cases) {
        EXPECT_EQ(send(c.method, c.target, c.body, c.content_type, c.too_large), c.expected)
            << c.method << " " << c.target;
    }
}

// name becomes the GoogleTest test name, so it must be unique within its instantiation and hold
// only letters, digits and underscores.
struct WriteCase {
    std::string name;
    Case request;
    std::optional<std::string> tasks_after; // GET /tasks afterwards; absent: unchanged
};

void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.name;
}
std::string write_case_name(const ::testing::TestParamInfo<WriteCase>& param) {
    return param.param.name;
}

class Writes : public Seeded, public ::testing::WithParamInterface<WriteCase> {};

// Writes derives from Seeded, so each case starts from the three seeded tasks.
TEST_P(Writes, AnswerAndStore) {
    const auto& c = GetParam();
    EXPECT_EQ(
        send(c.request.method, c.request.target, c.request.body, c.request.content_type, c.request.too_large),
        c.request.expected);
    // With no tasks_after given, the list must still equal all, so a rejected write must leave the
    // table untouched.
    EXPECT_EQ(send("GET", "/tasks").body, c.tasks_after.value_or(all));
}

// A creation or update body with the given members in place of the defaults.
std::string body_with(const std::string& members) {
    return R"({"name":"n","role":"ROOT","key":"k4","address":"0xa","hash":"0xh",)" + members + "}";
}
const std::string abort_data = R"("data":"{\"AbortTask\":{\"key_to_abort\":\"x\"}}")";
// Id 4 follows the three seeds. The omitted description, active and min_approvals take the
// defaults null, true and 1.
const std::string task4 =
    R"({"id":4,"name":"n","description":null,"role":"ROOT","key":"k4","address":"0xa","hash":"0xh",)"
    R"("active":true,"created_at":NOW,"min_approvals":1,"data":{"AbortTask":{"key_to_abort":"x"}}})";
// Read-back of the AsSent body: empty strings, false and 0 are kept, pauser_role is uppercased,
// and the unknown "status" member is ignored.
const std::string task4_as_sent =
    R"({"id":4,"name":"","description":"","role":"PAUSER_ROLE","key":"k4","address":"","hash":"",)"
    R"("active":false,"created_at":NOW,"min_approvals":0,"data":{"SetDecimals":{"new_decimals":0}}})";
const std::string update_members = R"("active":true,"min_approvals":2,)" + abort_data;
// Task 2 after an update with `update_members` and key "k4".
const std::string task2_updated =
    R"({"id":2,"name":"n","description":null,"role":"ROOT","key":"k4","address":"0xa","hash":"0xh",)"
    R"("active":true,"created_at":1718000000,"min_approvals":2,"data":{"AbortTask":{"key_to_abort":"x"}}})";
// 13 is the length of "active":true with its quotes and colon. The lambda runs once, so the result
// can be const.
const std::string task1_inactive = [] {
    auto t = task1;
    t.replace(t.find("\"active\":true"), 13, "\"active\":false");
    return t;
}();

// Returns the 1-based column of the marker's last character, which is its 0-based start plus its
// length. A marker at index 50 with length 7 gives "57".
std::string column_of(const std::string& body, const std::string& marker) {
    return std::to_string(body.find(marker) + marker.size());
}

// data sent as an object rather than a string.
const std::string data_object = body_with(R"("data":{})");
// The same members as body_with with abort_data, minus role.
const std::string no_role = R"({"name":"n","key":"k4","address":"0xa","hash":"0xh",)" + abort_data + "}";
const std::string bad_role =
    R"({"name":"n","role":"ADMIN","key":"k4","address":"0xa","hash":"0xh",)" + abort_data + "}";
// A whole valid object followed by a second one.
const std::string two_objects = body_with(abort_data) + "{}";

// A duplicate key fails in the store as a bare 500. A data string that names no task type is a
// bare 400. A missing content type is answered 415 before the size limit's 413.
// application/problem+json counts as JSON. A trailing object is reported at its first character,
// the body's length plus 1. A missing field is reported at the closing brace, the body's length.
INSTANTIATE_TEST_SUITE_P(
    Create, Writes,
    ::testing::Values(
        WriteCase{"Defaults",
                  {"POST", "/tasks", ok(task4, 201), body_with(abort_data)},
                  list({task1, task2, task3, task4})},
        WriteCase{
            "AsSent",
            {"POST", "/tasks", ok(task4_as_sent, 201),
             R"({"name":"","description":"","role":"pauser_role","key":"k4","address":"","hash":"","active":false,)"
             R"("min_approvals":0,"data":"{\"SetDecimals\":{\"new_decimals\":0}}","status":[1,{"x":null}]})"},
            list({task1, task2, task3, task4_as_sent})},
        WriteCase{"DuplicateKey", {"POST", "/tasks", bare(500), create1}, std::nullopt},
        WriteCase{
            "DataNotATaskType", {"POST", "/tasks", bare(400), body_with(R"("data":"nope")")}, std::nullopt},
        WriteCase{
            "DataEmptyObject", {"POST", "/tasks", bare(400), body_with(R"("data":"{}")")}, std::nullopt},
        WriteCase{"DataAsObject",
                  {"POST", "/tasks",
                   text(422, data_error + "data: invalid type: map, expected a string at line 1 column " +
                                 column_of(data_object, "\"data\":")),
                   data_object},
                  std::nullopt},
        WriteCase{"NoContentType",
                  {"POST", "/tasks", text(415, unsupported), body_with(abort_data), std::nullopt},
                  std::nullopt},
        WriteCase{"TextPlain",
                  {"POST", "/tasks", text(415, unsupported), body_with(abort_data), "text/plain"},
                  std::nullopt},
        WriteCase{"TooLargeWithoutContentType",
                  {"POST", "/tasks", text(415, unsupported), "", std::nullopt, true},
                  std::nullopt},
        WriteCase{"TooLarge",
                  {"POST", "/tasks", text(413, "Failed to buffer the request body: length limit exceeded"),
                   "", "application/json", true},
                  std::nullopt},
        WriteCase{"ProblemJson",
                  {"POST", "/tasks", ok(task4, 201), body_with(abort_data), "application/problem+json"},
                  list({task1, task2, task3, task4})},
        WriteCase{
            "EmptyBody",
            {"POST", "/tasks", text(400, parse_error + "EOF while parsing a value at line 1 column 0"), ""},
            std::nullopt},
        WriteCase{"SecondObject",
                  {"POST", "/tasks",
                   text(400, parse_error + "trailing characters at line 1 column " +
                                 std::to_string(body_with(abort_data).size() + 1)),
                   two_objects},
                  std::nullopt},
        WriteCase{"MissingRole",
                  {"POST", "/tasks",
                   text(422, data_error + "missing field `role` at line 1 column " +
                                 std::to_string(no_role.size())),
                   no_role},
                  std::nullopt},
        WriteCase{"BadRole",
                  {"POST", "/tasks",
                   text(422, data_error + "role: Invalid role: invalid variant: ADMIN at line 1 column " +
                                 column_of(bad_role, "\"ADMIN\"")),
                   bad_role},
                  std::nullopt}),
    write_case_name);

// PUT replaces every field, including key and role, and keeps only the id and created_at; an
// omitted description becomes null. The id is checked before the content type, and the content
// type before the size. Bad data is 400 even for a missing id, so data is checked before the
// lookup. Unlike creation, an update requires active.
INSTANTIATE_TEST_SUITE_P(
    Update, Writes,
    ::testing::Values(
        WriteCase{"Replaces",
                  {"PUT", "/tasks/2", ok(task2_updated), body_with(update_members)},
                  list({task1, task2_updated, task3})},
        WriteCase{
            "SameValues",
            {"PUT", "/tasks/1", ok(task1),
             R"({"name":"first","role":"ROOT","key":"k1","address":"0xaddr","hash":"0xhash","active":true,)"
             R"("min_approvals":1,"data":"{\"AbortTask\":{\"key_to_abort\":\"k\"}}"})"},
            std::nullopt},
        WriteCase{"BadIdBeforeBody",
                  {"PUT", "/tasks/abc", text(400, cannot_parse("abc")), "{", std::nullopt},
                  std::nullopt},
        WriteCase{"BadIdBeforeSize",
                  {"PUT", "/tasks/abc", text(400, cannot_parse("abc")), "", "application/json", true},
                  std::nullopt},
        WriteCase{"ContentTypeBeforeSize",
                  {"PUT", "/tasks/1", text(415, unsupported), "", "text/plain", true},
                  std::nullopt},
        WriteCase{
            "MissingIdValidData", {"PUT", "/tasks/99", bare(404), body_with(update_members)}, std::nullopt},
        WriteCase{"MissingIdBadData",
                  {"PUT", "/tasks/99", bare(400), body_with(R"("active":true,"min_approvals":2,"data":"x")")},
                  std::nullopt},
        WriteCase{
            "KeyOfAnotherTask",
            {"PUT", "/tasks/1", bare(500),
             R"({"name":"n","role":"ROOT","key":"K3","address":"0xa","hash":"0xh",)" + update_members + "}"},
            std::nullopt},
        WriteCase{"MissingActive",
                  {"PUT", "/tasks/1",
                   text(422, data_error + "missing field `active` at line 1 column " +
                                 std::to_string(body_with(abort_data).size())),
                   body_with(abort_data)},
                  std::nullopt},
        WriteCase{"NoContentType",
                  {"PUT", "/tasks/1", text(415, unsupported), body_with(update_members), std::nullopt},
                  std::nullopt},
        WriteCase{"TooLarge",
                  {"PUT", "/tasks/1", text(413, "Failed to buffer the request body: length limit exceeded"),
                   "", "application/json", true},
                  std::nullopt}),
    write_case_name);

// A '+' id works for DELETE too, and DELETE ignores any body and its type. Deactivating an
// inactive task answers it unchanged.
INSTANTIATE_TEST_SUITE_P(
    DeleteAndDeactivate, Writes,
    ::testing::Values(
        WriteCase{"Delete", {"DELETE", "/tasks/1", bare(204)}, list({task2, task3})},
        WriteCase{"DeleteIgnoresBody",
                  {"DELETE", "/tasks/+3", bare(204), "junk", "text/plain"},
                  list({task1, task2})},
        WriteCase{"DeleteMissing", {"DELETE", "/tasks/99", bare(404)}, std::nullopt},
        WriteCase{"DeleteBadId", {"DELETE", "/tasks/x", text(400, cannot_parse("x"))}, std::nullopt},
        WriteCase{"Deactivate",
                  {"PATCH", "/tasks/1/deactivate", ok(task1_inactive)},
                  list({task1_inactive, task2, task3})},
        WriteCase{"DeactivateInactive", {"PATCH", "/tasks/2/deactivate", ok(task2)}, std::nullopt},
        WriteCase{"DeactivateMissing", {"PATCH", "/tasks/99/deactivate", bare(404)}, std::nullopt},
        WriteCase{"DeactivateBadUtf8",
                  {"PATCH", "/tasks/%FF/deactivate", text(400, "Invalid URL: Invalid UTF-8 in `id`")},
                  std::nullopt}),
    write_case_name);

// After the first delete, the id is gone for every route that takes one.
TEST_F(Seeded, DeleteTwiceThenRead) {
    EXPECT_EQ(send("DELETE", "/tasks/1"), bare(204));
    EXPECT_EQ(send("DELETE", "/tasks/1"), bare(404));
    EXPECT_EQ(send("GET", "/tasks/1"), bare(404));
    EXPECT_EQ(send("PATCH", "/tasks/1/deactivate"), bare(404));
    EXPECT_EQ(send("PUT", "/tasks/1", body_with(update_members)), bare(404));
}

// What the head alone decides, as the HTTP layer asks before reading a body:
// the answers that need no body (no route, no method, a preflight, the
// inputs before the body refused), whether the route reads a body, and
// whether its handler calls the store. Asking runs no handler.
TEST_F(Seeded, HeadDecidesWhatNeedsNoBody) {
    // answer is set only when the head alone settles the request. takes_body says whether the
    // route reads a body, and blocking whether its handler calls the store.
    struct HeadCase {
        std::string method;
        std::string target;
        std::optional<std::string_view> content_type;
        std::optional<Observed> answer;
        bool takes_body;
        bool blocking;
    };
    const auto no_method = [](std::string allow) {
        return Observed{405, regular({{"allow", allow}}), "", {}};
    };
    const std::optional<std::string_view> json = "application/json";
    // A JSON type with parameters is accepted. An id error on PUT wins over a missing content
    // type. Reads with a bad id or filter get no early answer, because those are checked in their
    // handler. Every /tasks route is blocking, while /health and answers settled from the head are
    // not.
    const std::vector<HeadCase> cases = {
        {"POST", "/tasks", json, std::nullopt, true, true},
        {"POST", "/tasks", "application/problem+json; charset=utf-8", std::nullopt, true, true},
        {"PUT", "/tasks/2", json, std::nullopt, true, true},
        {"POST", "/tasks", "text/plain", text(415, unsupported), true, true},
        {"POST", "/tasks", std::nullopt, text(415, unsupported), true, true},
        {"PUT", "/tasks/2", std::nullopt, text(415, unsupported), true, true},
        {"PUT", "/tasks/x", std::nullopt, text(400, cannot_parse("x")), true, true},
        {"PUT", "/tasks/%FF", json, text(400, "Invalid URL: Invalid UTF-8 in `id`"), true, true},
        {"GET", "/tasks", json, std::nullopt, false, true},
        {"HEAD", "/tasks", json, std::nullopt, false, true},
        {"GET", "/tasks/x", json, std::nullopt, false, true},
        {"GET", "/tasks/key/k1", json, std::nullopt, false, true},
        {"GET", "/tasks/role/ROOT?active=maybe", json, std::nullopt, false, true},
        {"DELETE", "/tasks/1", json, std::nullopt, false, true},
        {"PATCH", "/tasks/1/deactivate", json, std::nullopt, false, true},
        {"GET", "/health", json, std::nullopt, false, false},
        {"POST", "/health", json, no_method("GET,HEAD"), false, false},
        {"DELETE", "/tasks", json, no_method("GET,HEAD,POST"), false, false},
        {"HEAD", "/tasks/1/deactivate", json, Observed{405, regular({{"allow", "PATCH"}}), "", 0}, false,
         false},
        {"OPTIONS", "/tasks", json, Observed{200, preflight("GET,HEAD,POST"), "", {}}, false, false},
        {"OPTIONS", "/nowhere", json, Observed{200, preflight(std::nullopt), "", {}}, false, false},
        {"POST", "/nowhere", json, Observed{404, regular(), "", {}}, false, false},
        {"HEAD", "/nowhere", json, Observed{404, regular(), "", 0}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + std::string(c.content_type.value_or("(none)")));
        // Only the head is passed: an empty body, and the too-large flag off.
        const auto admission = app_.admit(http::Request{c.method, c.target, c.content_type, {}, false});
        // ASSERT stops the loop here, since the lines below dereference the answer only when one
        // is expected.
        ASSERT_EQ(admission.answer.has_value(), c.answer.has_value());
        if (c.answer) {
            EXPECT_EQ(observe(*admission.answer), *c.answer);
            // The answer the whole request gets, body or not, naming the
            // same route for the observer.
            EXPECT_EQ(send(c.method, c.target, "{}", c.content_type), *c.answer);
            // Both paths must name the same route, so the answer is attributed alike whether it
            // comes from the head or from the full request.
            EXPECT_EQ(admission.answer->route,
                      app_(http::Request{c.method, c.target, c.content_type, "{}", false}).route);
        }
        EXPECT_EQ(admission.takes_body, c.takes_body);
        EXPECT_EQ(admission.blocking, c.blocking);
    }
    // The loop sends full requests only when the head already settles them, so no case reaches a
    // handler and the seeded list is unchanged.
    EXPECT_EQ(send("GET", "/tasks"), ok(all));
}

// Deactivating twice gives the same answer both times. The task moves from the true filter to the
// false one, and a PUT with active true brings it back.
TEST_F(Seeded, DeactivatedTaskMovesBetweenFiltersAndComesBack) {
    EXPECT_EQ(send("PATCH", "/tasks/1/deactivate"), ok(task1_inactive));
    EXPECT_EQ(send("PATCH", "/tasks/1/deactivate"), ok(task1_inactive));
    EXPECT_EQ(send("GET", "/tasks?active=false"), ok(list({task1_inactive, task2})));
    EXPECT_EQ(send("GET", "/tasks?active=true"), ok(list({task3})));
    EXPECT_EQ(send("GET", "/tasks/role/root?active=true"), ok("[]"));
    const auto reactivate =
        R"({"name":"first","role":"ROOT","key":"k1","address":"0xaddr","hash":"0xhash","active":true,)"
        R"("min_approvals":1,"data":"{\"AbortTask\":{\"key_to_abort\":\"k\"}}"})";
    EXPECT_EQ(send("PUT", "/tasks/1", reactivate), ok(task1));
    EXPECT_EQ(send("GET", "/tasks?active=true"), ok(list({task1, task3})));
}

// Starts on an empty store, so the first task gets id 1.
TEST_F(AppTest, Lifecycle) {
    const auto created =
        R"({"id":1,"name":"n","description":null,"role":"ROOT","key":"k4","address":"0xa","hash":"0xh",)"
        R"("active":true,"created_at":NOW,"min_approvals":1,"data":{"AbortTask":{"key_to_abort":"x"}}})";
    EXPECT_EQ(send("POST", "/tasks", body_with(abort_data)), ok(created, 201));
    EXPECT_EQ(send("GET", "/tasks/1"), ok(created));
    EXPECT_EQ(send("GET", "/tasks/key/k4"), ok(created));

    const auto update =
        R"({"name":"renamed","description":"now with text","role":"fee_admin_role","key":"k5",)"
        R"("address":"0xb","hash":"0xi","active":true,"min_approvals":7,)"
        R"("data":"{\"SetFeeRate\":{\"vip_rate\":5,\"rate\":10}}"})";
    // The stored data writes rate before vip_rate, not in the order the request sent them.
    const auto updated = R"({"id":1,"name":"renamed","description":"now with text","role":"FEE_ADMIN_ROLE",)"
                         R"("key":"k5","address":"0xb","hash":"0xi","active":true,"created_at":NOW,)"
                         R"("min_approvals":7,"data":{"SetFeeRate":{"rate":10,"vip_rate":5}}})";
    EXPECT_EQ(send("PUT", "/tasks/1", update), ok(updated));
    // The old key no longer finds anything, because the update replaced it.
    EXPECT_EQ(send("GET", "/tasks/key/k4"), bare(404));

    // updated is a const char pointer, so a std::string copy is needed for replace.
    auto deactivated = std::string(updated);
    deactivated.replace(deactivated.find("\"active\":true"), 13, "\"active\":false");
    EXPECT_EQ(send("PATCH", "/tasks/1/deactivate"), ok(deactivated));
    EXPECT_EQ(send("GET", "/tasks"), ok("[" + deactivated + "]"));
    EXPECT_EQ(send("GET", "/tasks/role/FEE_ADMIN_ROLE?active=false"), ok("[" + deactivated + "]"));
    EXPECT_EQ(send("GET", "/tasks?active=true"), ok("[]"));

    EXPECT_EQ(send("DELETE", "/tasks/1"), bare(204));
    EXPECT_EQ(send("GET", "/tasks/1"), bare(404));
    EXPECT_EQ(send("GET", "/tasks"), ok("[]"));
    // Ids are never handed out twice.
    EXPECT_EQ(send("POST", "/tasks", body_with(abort_data)).body.substr(0, 7), R"({"id":2)");
}

// Store failures answer 500 with nothing but the status; input rejections
// still come first.
TEST_F(Seeded, StoreFailureIsABare500) {
    // With the table gone, every request that reaches the store fails. Input checks that come
    // first still give their 400, and /health needs no store.
    exec("DROP TABLE tasks");
    const std::vector<Case> cases = {
        {"GET", "/tasks", bare(500)},
        {"GET", "/tasks?active=false", bare(500)},
        {"GET", "/tasks/1", bare(500)},
        {"GET", "/tasks/key/k1", bare(500)},
        {"GET", "/tasks/role/ROOT", bare(500)},
        {"POST", "/tasks", bare(500), body_with(abort_data)},
        {"PUT", "/tasks/1", bare(500), body_with(update_members)},
        {"DELETE", "/tasks/1", bare(500)},
        {"PATCH", "/tasks/1/deactivate", bare(500)},
        {"HEAD", "/tasks/1", {500, regular(), "", 0}},
        {"GET", "/tasks/abc", text(400, cannot_parse("abc"))},
        {"GET", "/tasks/role/nobody", bare(400)},
        {"POST", "/tasks", bare(400), body_with(R"("data":"x")")},
        {"GET", "/health", ok(R"({"message":"OK"})")},
    };
    for (const auto& c : cases) {
        // too_large keeps its default false, since none of these cases tests the size limit.
        EXPECT_EQ(send(c.method, c.target, c.body, c.content_type), c.expected)
            << c.method << " " << c.target;
    }
}

TEST_F(Seeded, UnreadableRowIsABare500) {
    // Corrupts only row 2. Any read that includes it fails as a whole, while reads that skip it
    // still succeed.
    exec("UPDATE tasks SET json_data = 'garbage' WHERE id = 2");
    EXPECT_EQ(send("GET", "/tasks/2"), bare(500));
    EXPECT_EQ(send("GET", "/tasks/key/a%20b"), bare(500));
    EXPECT_EQ(send("GET", "/tasks"), bare(500));
    EXPECT_EQ(send("GET", "/tasks/role/MINT_ADMIN_ROLE"), bare(500));
    EXPECT_EQ(send("GET", "/tasks/1"), ok(task1));
    EXPECT_EQ(send("GET", "/tasks/role/ROOT"), ok(list({task1})));
}

// A list longer than several chunks of its body: answered whole, HEAD keeps
// its length, and a row that fails after chunks were filled still leaves
// nothing but the bare 500.
TEST_F(AppTest, ListsLongerThanAChunk) {
    constexpr int count = 800;
    ASSERT_EQ(send("POST", "/tasks", create1).status, 201u);
    // The recursive CTE copies row 1 into ids 2 through 800, with key 'k' || i. Each row equals
    // task1 except for its id and key.
    exec("WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
         ") INSERT INTO tasks (id, name, description, role, key, address, hash, active, created_at, "
         "min_approvals, typename, json_data) SELECT i, name, description, role, 'k' || i, address, hash, "
         "active, created_at, min_approvals, typename, json_data FROM tasks, n WHERE tasks.id = 1");
    fix_times();
    std::vector<std::string> tasks;
    // The expected rows are built the same way: the key is replaced first by searching for it,
    // then the fixed `{"id":1,` prefix at position 0 is swapped for the row's id.
    for (int i = 1; i <= count; ++i) {
        const std::string id = std::to_string(i);
        std::string task = task1;
        const std::string_view key = R"("key":"k1")";
        task.replace(task.find(key), key.size(), R"("key":"k)" + id + '"');
        const std::string_view first_id = R"({"id":1,)";
        task.replace(0, first_id.size(), R"({"id":)" + id + ',');
        tasks.push_back(std::move(task));
    }
    const std::string whole = list(tasks);
    // Without this, the test would not reach the multi-chunk path it means to check.
    ASSERT_GT(whole.size(), 2 * http::chunk_pool::small_chunk_size);

    EXPECT_EQ(send("GET", "/tasks"), ok(whole));
    EXPECT_EQ(send("HEAD", "/tasks"), (Observed{200, regular({json_type}), "", whole.size()}));
    // The last row is spoiled, so the failure comes after earlier rows have filled chunks. The
    // answer must still be only the bare 500.
    exec("UPDATE tasks SET json_data = 'garbage' WHERE id = " + std::to_string(count));
    EXPECT_EQ(send("GET", "/tasks"), bare(500));
    EXPECT_EQ(send("HEAD", "/tasks"), (Observed{500, regular(), "", 0}));
}

// When the write succeeds but its read-back fails, the answer is 500 and the
// write stays.
TEST_F(Seeded, FailedReadBackKeepsTheWrite) {
    // Each insert or update spoils its own row, so the write commits but reading it back fails.
    exec("CREATE TRIGGER spoil_insert AFTER INSERT ON tasks BEGIN "
         "UPDATE tasks SET json_data = 'garbage' WHERE id = NEW.id; END");
    exec("CREATE TRIGGER spoil_update AFTER UPDATE ON tasks BEGIN "
         "UPDATE tasks SET json_data = 'garbage' WHERE id = NEW.id; END");
    EXPECT_EQ(send("POST", "/tasks", body_with(abort_data)), bare(500));
    // The POST failed, but task 4 with key k4 stays in the table.
    EXPECT_EQ(query_text("SELECT key FROM tasks WHERE id = 4"), "k4");

    // The key becomes k9 at its shared offset, because k4 now belongs to the task created above
    // and would break the unique key.
    EXPECT_EQ(send("PUT", "/tasks/1",
                   body_with(R"("active":true,"min_approvals":9,)" + abort_data)
                       .replace(body_with("").find("k4"), 2, "k9")),
              bare(500));
    EXPECT_EQ(query_text("SELECT min_approvals || ' ' || key FROM tasks WHERE id = 1"), "9 k9");

    EXPECT_EQ(send("PATCH", "/tasks/3/deactivate"), bare(500));
    // SQLite stores the deactivated flag as 0, which query_text returns as text.
    EXPECT_EQ(query_text("SELECT active FROM tasks WHERE id = 3"), "0");
}

// A 500 carries its cause for the operator's log (the answer itself is the
// bare 500 of the tests above); no other answer carries one.
TEST_F(Seeded, A500CarriesTheCauseOfTheFailure) {
    // cause is the failure expected on the response, or none when the answer is not a 500.
    struct FailureCase {
        std::string name;
        std::string setup; // SQL run first, if any
        std::string method;
        std::string target;
        std::string body;
        std::optional<http::Failure> cause;
    };
    // In order: each case's setup stays for the cases after it.
    const std::vector<FailureCase> cases = {
        {"DuplicateKey", "", "POST", "/tasks", create1,
         http::Failure{"sqlite_failure", 2067, "UNIQUE constraint failed: tasks.key"}},
        {"NotFound", "", "GET", "/tasks/99", "", std::nullopt},
        {"Rejected", "", "GET", "/tasks/abc", "", std::nullopt},
        {"Created", "", "POST", "/tasks", body_with(abort_data), std::nullopt},
        {"UnreadableRow", "UPDATE tasks SET json_data = 'garbage' WHERE id = 2", "GET", "/tasks/2", "",
         http::Failure{"conversion_failure", 0,
                       "conversion failure at column 10: Failed to parse task data: expected value at line 1 "
                       "column 1"}},
        {"RowGoneBeforeReadBack",
         "CREATE TRIGGER vanish AFTER INSERT ON tasks BEGIN DELETE FROM tasks WHERE id = NEW.id; END", "POST",
         "/tasks", body_with(abort_data).replace(body_with("").find("k4"), 2, "k9"),
         http::Failure{"missing_after_write", 0, "the task written was not found when read back"}},
        {"MissingTable", "DROP TABLE tasks", "DELETE", "/tasks/1", "",
         http::Failure{"sql_input", 1,
                       "no such table: tasks (code 1) in SQL at offset -1: DELETE FROM tasks WHERE id = ?1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.setup.empty()) {
            exec(c.setup);
        }
        // The content type is always JSON here, so every body reaches its handler.
        const auto response = app_(http::Request{c.method, c.target, "application/json", c.body});
        // ASSERT stops before failure-> is used on a response that has none.
        ASSERT_EQ(response.failure != nullptr, c.cause.has_value()) << response.status;
        if (c.cause) {
            EXPECT_EQ(response.status, 500u);
            EXPECT_EQ(response.failure->kind, c.cause->kind);
            EXPECT_EQ(response.failure->code, c.cause->code);
            EXPECT_EQ(response.failure->message, c.cause->message);
        }
    }
}

} // namespace
} // namespace quorix
