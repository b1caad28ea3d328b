// Decoding of the two request bodies, as the HTTP layer reports it: every
// message of the rejection tables, with its path and position.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_common/models/task.hpp"

namespace {

using namespace cli_common::models;

// Body selects the request type to decode. Status mirrors the HTTP answer: 400 for a syntax or EOF
// error, and 422 when error().is_data() is true.
enum class Body { create, update };
enum class Status { ok, syntax_400, data_422 };

// The detail the HTTP layer shows ("path: message at line L column C"), or "ok".
template <class Request>
std::pair<std::string, Status> outcome(const tl::expected<Request, cli_common::json::Error>& result) {
    // Pairs the detail text, with its path, with the status the error maps to.
    if (result) {
        return {"ok", Status::ok};
    }
    return {result.error().detail(), result.error().is_data() ? Status::data_422 : Status::syntax_400};
}

std::pair<std::string, Status> decode(Body body, const std::string& text) {
    return body == Body::create ? outcome(CreateTaskRequest::from_json(text))
                                : outcome(UpdateTaskRequest::from_json(text));
}

// An error at the very end of a one-line body stands at a column equal to the body's length, e.g.
// a 10-character body gives column 10.
std::string at_end(const std::string& message, const std::string& body) {
    return message + " at line 1 column " + std::to_string(body.size());
}

// minimal holds the six fields that creation needs. Absent description, active and min_approvals
// take defaults, as CreationFillsDefaults shows. complete names all nine fields.
const std::string minimal = R"({"name":"n","role":"root","key":"k","address":"a","hash":"h","data":"d"})";
const std::string complete =
    R"({"name":"n","description":"d","role":"root","key":"k","address":"a","hash":"h","active":true,)"
    R"("min_approvals":1,"data":"d"})";

// One decoding case: which body, its text, the expected detail and the expected status.
struct Case {
    Body body;
    std::string input;
    std::string expected;
    Status status;
};

// An error inside a member's value carries the member's name as its path, even for an unknown
// member like "x" or an empty name. An error in the object's own punctuation carries none. deep
// opens the object plus 127 lists, 128 containers in all, and the last '[' at column 5 + 127 = 132
// is refused. 126 lists stay under the limit and decode. In the array form, a tenth element counts
// as trailing characters at its first character, column 41.
TEST(RequestBody, RejectsMalformedJsonWith400Messages) {
    const std::string deep = "{\"x\":" + std::string(127, '[');
    const std::vector<Case> cases = {
        {Body::create, "", "EOF while parsing a value at line 1 column 0", Status::syntax_400},
        {Body::create, R"({"name":"n")", "EOF while parsing an object at line 1 column 11",
         Status::syntax_400},
        {Body::create, R"(["n")", "EOF while parsing a list at line 1 column 4", Status::syntax_400},
        {Body::create, R"({"name":"n)", "name: EOF while parsing a string at line 1 column 10",
         Status::syntax_400},
        {Body::create, R"({"active":tru)", "active: EOF while parsing a value at line 1 column 13",
         Status::syntax_400},
        {Body::create, R"({"name" "n"})", "expected `:` at line 1 column 9", Status::syntax_400},
        {Body::create, R"({"x":[1 2]})", "x: expected `,` or `]` at line 1 column 9", Status::syntax_400},
        {Body::create, R"(["n" null])", "expected `,` or `]` at line 1 column 6", Status::syntax_400},
        {Body::create, R"({"name":"n" "role":"r"})", "expected `,` or `}` at line 1 column 13",
         Status::syntax_400},
        {Body::create, R"({"active":tru})", "active: expected ident at line 1 column 14", Status::syntax_400},
        {Body::create, R"({"description":nul})", "description: expected ident at line 1 column 19",
         Status::syntax_400},
        {Body::create, R"({"name":x})", "name: expected value at line 1 column 9", Status::syntax_400},
        // A member whose name is empty still has a path: the empty text, then ": ".
        {Body::create, R"({"":tru})", ": expected ident at line 1 column 8", Status::syntax_400},
        {Body::update, R"({"":[1,]})", ": trailing comma at line 1 column 8", Status::syntax_400},
        {Body::create, R"({"":)", ": EOF while parsing a value at line 1 column 4", Status::syntax_400},
        {Body::create, R"({"name":"\q"})", "name: invalid escape at line 1 column 11", Status::syntax_400},
        {Body::create, R"({"min_approvals":01})", "min_approvals: invalid number at line 1 column 19",
         Status::syntax_400},
        {Body::create, R"({"min_approvals":1e999})", "min_approvals: number out of range at line 1 column 22",
         Status::syntax_400},
        {Body::create, "{\"name\":\"\xFF\"}", "name: invalid unicode code point at line 1 column 11",
         Status::syntax_400},
        {Body::create, "{\"name\":\"a\tb\"}",
         "name: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11",
         Status::syntax_400},
        {Body::create, R"({1:2})", "key must be a string at line 1 column 2", Status::syntax_400},
        {Body::create, R"({"name":"\uDC00"})",
         "name: lone leading surrogate in hex escape at line 1 column 15", Status::syntax_400},
        {Body::create, R"({"name":"\uD800x"})", "name: unexpected end of hex escape at line 1 column 16",
         Status::syntax_400},
        {Body::create, R"({"name":"n",})", "trailing comma at line 1 column 13", Status::syntax_400},
        {Body::create, R"({"x":[1,]})", "x: trailing comma at line 1 column 9", Status::syntax_400},
        {Body::create, R"({"x":{"y":[{"z":1,}]}})", "x: trailing comma at line 1 column 19",
         Status::syntax_400},
        {Body::create, minimal + " {}",
         "trailing characters at line 1 column " + std::to_string(minimal.size() + 2), Status::syntax_400},
        {Body::create, minimal + minimal,
         "trailing characters at line 1 column " + std::to_string(minimal.size() + 1), Status::syntax_400},
        {Body::create, R"(["n",null,"root","k","a","h",true,1,"d","e"])",
         "trailing characters at line 1 column 41", Status::syntax_400},
        {Body::create, R"(["n",null,"root","k","a","h",true,1,"d",])", "trailing comma at line 1 column 41",
         Status::syntax_400},
        {Body::create, deep + std::string(127, ']') + "}", "x: recursion limit exceeded at line 1 column 132",
         Status::syntax_400},
        {Body::create, "{\"x\":" + std::string(126, '[') + std::string(126, ']') + "," + minimal.substr(1),
         "ok", Status::ok},
    };
    // The detail and the status must both match.
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.body, c.input), std::make_pair(c.expected, c.status)) << c.input;
    }
}

// A scalar of the wrong type is reported after its token, while a map or sequence is reported
// before its opening bracket. "data" must be a string even when it holds JSON. The role string is
// read first and then checked, so its error comes after the string, or at the '}' when it is the
// last member. A missing field is reported at the closing '}', and name is checked before role.
// "Name" counts as an unknown member. In the array form, element errors carry their index as the
// path, e.g. [7].
TEST(RequestBody, RejectsBodiesThatDoNotFitWith422Messages) {
    const std::string without_role = R"({"name":"n","key":"k","address":"a","hash":"h","data":"d"})";
    const std::string with_active =
        R"({"name":"n","role":"root","key":"k","address":"a","hash":"h","active":true,"data":"d"})";
    const std::string six = R"(["n",null,"root","k","a","h"])";
    const std::string eight = R"(["n",null,"root","k","a","h",true,2])";
    const std::vector<Case> cases = {
        // Types and values of fields.
        {Body::create, R"({"name":1})",
         "name: invalid type: integer `1`, expected a string at line 1 column 9", Status::data_422},
        {Body::create, R"({"data":{}})", "data: invalid type: map, expected a string at line 1 column 8",
         Status::data_422},
        {Body::create, R"({"data":{"AbortTask":{"key_to_abort":"k"}}})",
         "data: invalid type: map, expected a string at line 1 column 8", Status::data_422},
        {Body::create, R"({"key":["k"]})",
         "key: invalid type: sequence, expected a string at line 1 column 7", Status::data_422},
        {Body::create, R"({"description":5})",
         "description: invalid type: integer `5`, expected a string at line 1 column 16", Status::data_422},
        {Body::create, R"({"active":"true"})",
         "active: invalid type: string \"true\", expected a boolean at line 1 column 16", Status::data_422},
        {Body::create, R"({"active":null})",
         "active: invalid type: null, expected a boolean at line 1 column 14", Status::data_422},
        {Body::create, R"({"min_approvals":256})",
         "min_approvals: invalid value: integer `256`, expected u8 at line 1 column 20", Status::data_422},
        {Body::create, R"({"min_approvals":-1})",
         "min_approvals: invalid value: integer `-1`, expected u8 at line 1 column 19", Status::data_422},
        {Body::create, R"({"min_approvals":2.0})",
         "min_approvals: invalid type: floating point `2.0`, expected u8 at line 1 column 20",
         Status::data_422},
        {Body::create, R"({"min_approvals":"2"})",
         "min_approvals: invalid type: string \"2\", expected u8 at line 1 column 20", Status::data_422},
        {Body::create, R"({"role":3})",
         "role: invalid type: integer `3`, expected a string at line 1 column 9", Status::data_422},
        // The role's own message: after the string, or after the '}' when it is the last member.
        {Body::create, R"({"role":"boss" , "name":"n"})",
         "role: Invalid role: invalid variant: boss at line 1 column 15", Status::data_422},
        {Body::create, R"({"name":"n","role":"boss" })",
         "role: Invalid role: invalid variant: boss at line 1 column 27", Status::data_422},
        {Body::create, R"({"role":""})", "role: Invalid role: invalid variant:  at line 1 column 11",
         Status::data_422},
        // The record as a whole.
        {Body::create, R"({"name":"n","name":"m"})", "duplicate field `name` at line 1 column 18",
         Status::data_422},
        {Body::create, R"({"name":"n","name" :"m"})", "duplicate field `name` at line 1 column 19",
         Status::data_422},
        {Body::create, "{}", "missing field `name` at line 1 column 2", Status::data_422},
        {Body::create, R"({"key":"k"})", "missing field `name` at line 1 column 11", Status::data_422},
        {Body::create, R"({"Name":"n","role":"root","key":"k","address":"a","hash":"h","data":"d"})",
         "missing field `name` at line 1 column 72", Status::data_422},
        {Body::create, without_role, at_end("missing field `role`", without_role), Status::data_422},
        {Body::create, "{\n\"key\":\"k\"\n}\n", "missing field `name` at line 3 column 1", Status::data_422},
        {Body::update, minimal, at_end("missing field `active`", minimal), Status::data_422},
        {Body::update, with_active, at_end("missing field `min_approvals`", with_active), Status::data_422},
        {Body::create, R"("str")",
         "invalid type: string \"str\", expected struct CreateTaskRequest at line 1 column 5",
         Status::data_422},
        {Body::create, "null", "invalid type: null, expected struct CreateTaskRequest at line 1 column 4",
         Status::data_422},
        {Body::update, " 7",
         "invalid type: integer `7`, expected struct UpdateTaskRequest at line 1 column 2", Status::data_422},
        {Body::update, "true",
         "invalid type: boolean `true`, expected struct UpdateTaskRequest at line 1 column 4",
         Status::data_422},
        // The array form.
        {Body::create, "[]",
         "invalid length 0, expected struct CreateTaskRequest with 9 elements at line 1 column 2",
         Status::data_422},
        {Body::create, R"(["n"])",
         "invalid length 1, expected struct CreateTaskRequest with 9 elements at line 1 column 5",
         Status::data_422},
        {Body::create, six,
         at_end("invalid length 8, expected struct CreateTaskRequest with 9 elements", six),
         Status::data_422},
        {Body::create, eight,
         at_end("invalid length 8, expected struct CreateTaskRequest with 9 elements", eight),
         Status::data_422},
        {Body::update, six,
         at_end("invalid length 6, expected struct UpdateTaskRequest with 9 elements", six),
         Status::data_422},
        {Body::update, eight,
         at_end("invalid length 8, expected struct UpdateTaskRequest with 9 elements", eight),
         Status::data_422},
        {Body::create, R"(["n",5])", "[1]: invalid type: integer `5`, expected a string at line 1 column 6",
         Status::data_422},
        {Body::create, R"(["n",null,"boss","k"])",
         "[2]: Invalid role: invalid variant: boss at line 1 column 16", Status::data_422},
        {Body::create, R"(["n",null,"root","k","a","h",true,300,"d"])",
         "[7]: invalid value: integer `300`, expected u8 at line 1 column 37", Status::data_422},
    };
    // Same comparison as in the 400 test.
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.body, c.input), std::make_pair(c.expected, c.status)) << c.input;
    }
}

// Creation fills description with nullopt, active with true and min_approvals with 1. "data" keeps
// the embedded JSON as text, with its escaped quotes decoded. The update body requires active, so
// the same text fails at its end with missing field `active`.
TEST(RequestBody, CreationFillsDefaults) {
    const std::string example = R"({"name":"Abort stale task","role":"root","key":"abort-0007",)"
                                R"("address":"0x1111111111111111111111111111111111111111","hash":"0xabcdef",)"
                                R"("data":"{\"AbortTask\":{\"key_to_abort\":\"task-0001\"}}"})";
    const auto request = CreateTaskRequest::from_json(example);
    ASSERT_TRUE(request.has_value()) << request.error().detail();
    const CreateTaskRequest expected{"Abort stale task",
                                     std::nullopt,
                                     Role::ROOT,
                                     "abort-0007",
                                     "0x1111111111111111111111111111111111111111",
                                     "0xabcdef",
                                     true,
                                     1,
                                     R"({"AbortTask":{"key_to_abort":"task-0001"}})"};
    EXPECT_EQ(*request, expected);
    const auto update = UpdateTaskRequest::from_json(example);
    ASSERT_FALSE(update.has_value());
    EXPECT_EQ(update.error().detail(), at_end("missing field `active`", example));
}

TEST(RequestBody, ReadsEveryFieldInBothForms) {
    const CreateTaskRequest create_expected{"n", "", Role::MINT_ADMIN_ROLE, "k", "a", "h", false, 255, "d"};
    const std::vector<std::string> create_bodies = {
        R"({"name":"n","description":"","role":"mint_admin_role","key":"k","address":"a","hash":"h",)"
        R"("active":false,"min_approvals":255,"data":"d"})",
        // Any order, white space, unknown members of any content, escaped keys.
        " {\n\t\"data\" : \"d\" , \"status\":{\"deep\":[1,{\"x\":null},\"\xFF\"]}, \"min_approvals\":255,"
        "\"active\":false,\"hash\":\"h\",\"address\":\"a\",\"k\\u0065y\":\"k\",\"role\":\"MINT_ADMIN_ROLE\","
        "\"description\":\"\",\"na\\u006De\":\"n\"}\r\n",
        R"(["n","","Mint_Admin_Role","k","a","h",false,255,"d"])",
    };
    for (const auto& body : create_bodies) {
        const auto request = CreateTaskRequest::from_json(body);
        ASSERT_TRUE(request.has_value()) << body << "\n" << request.error().detail();
        EXPECT_EQ(*request, create_expected) << body;
    }
    const auto update = UpdateTaskRequest::from_json(R"(["n",null,"ROOT","k","a","h",true,0,""])");
    ASSERT_TRUE(update.has_value()) << update.error().detail();
    EXPECT_EQ(*update, (UpdateTaskRequest{"n", std::nullopt, Role::ROOT, "k", "a", "h", true, 0, ""}));
    const auto null_description = CreateTaskRequest::from_json(
        R"({"name":"n","description":null,"role":"root","key":"k","address":"a","hash":"h","data":"d"})");
    ASSERT_TRUE(null_description.has_value());
    EXPECT_EQ(null_description->description, std::nullopt);
}

} // namespace
