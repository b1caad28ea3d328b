// The Task record's JSON form and MessageResponse.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_common/models/message_response.hpp"
#include "cli_common/models/task.hpp"

namespace {

using namespace cli_common::models;

// Fills all eleven fields in the order the JSON keys are written. The optional description is left
// empty so that it appears as null.
Task example_task() {
    return Task{7,
                "Abort stale task",
                std::nullopt,
                Role::ROOT,
                "abort-0007",
                "0x1111111111111111111111111111111111111111",
                "0xabcdef",
                true,
                1718000000,
                2,
                AbortTask{"task-0001"}};
}

// The exact compact text of example_task(): no spaces, keys in field order, and data as a one-key
// object named after the variant. The tests compare this byte for byte.
const std::string example_json =
    R"({"id":7,"name":"Abort stale task","description":null,"role":"ROOT","key":"abort-0007",)"
    R"("address":"0x1111111111111111111111111111111111111111","hash":"0xabcdef","active":true,)"
    R"("created_at":1718000000,"min_approvals":2,"data":{"AbortTask":{"key_to_abort":"task-0001"}}})";

TEST(Task, WritesElevenKeysInOrder) {
    EXPECT_EQ(to_json(example_task()), example_json);

    Task task = example_task();
    // The largest 64-bit value must be written as its full decimal digits, not rounded.
    task.id = 18446744073709551615ULL;
    task.name = "";
    // Newlines and quotes must be escaped, while '/' and bytes outside ASCII pass through
    // unchanged, as the expected text shows.
    task.description = "line\nbreak \"quoted\" caf\xC3\xA9 a/b";
    task.role = Role::MINT_ADMIN_ROLE;
    task.active = false;
    task.created_at = 0;
    task.min_approvals = 255;
    // Changing the variant changes data's key. The KYC level is written as its enumerator name.
    task.data = SetUserKYC{"0x01", KYCLevel::KYC2};
    EXPECT_EQ(
        to_json(task),
        R"({"id":18446744073709551615,"name":"","description":"line\nbreak \"quoted\" caf)"
        "\xC3\xA9"
        R"( a/b","role":"MINT_ADMIN_ROLE","key":"abort-0007",)"
        R"("address":"0x1111111111111111111111111111111111111111","hash":"0xabcdef","active":false,)"
        R"("created_at":0,"min_approvals":255,"data":{"SetUserKYC":{"account":"0x01","kyc_level":"KYC2"}}})");
    // An empty description is written as "", not null; only an absent description gives null.
    task.description = "";
    EXPECT_NE(to_json(task).find(R"("description":"",)"), std::string::npos);
}

// write_json appends to the string it is given, so the leading "x" must survive.
TEST(Task, WritesListsAsArraysAndAppends) {
    std::string out = "x";
    // An empty list still writes its brackets.
    write_json(out, std::span<const Task>{});
    EXPECT_EQ(out, "x[]");

    const std::vector<Task> tasks = {example_task(), example_task()};
    out.clear();
    write_json(out, tasks);
    EXPECT_EQ(out, "[" + example_json + "," + example_json + "]");
}

// tasks_from_json reads what write_json wrote, accepts spaces around an empty array, and reports
// errors with the element index as the path.
TEST(Task, ReadsListsBack) {
    const std::vector<Task> tasks = {example_task(), example_task()};
    std::string list;
    write_json(list, tasks);
    EXPECT_EQ(tasks_from_json(list), tasks);
    EXPECT_EQ(tasks_from_json(" [ ] "), std::vector<Task>{});
    // Builds the position suffix that every refusal message ends with.
    const auto column = [](std::size_t n) { return " at line 1 column " + std::to_string(n); };
    const std::string two = "[" + example_json + ",";
    // Worked columns: "7" is the character right after two, so its column is two.size() + 1. The
    // stray ']' follows '[' plus the object plus ']', so its column is example_json.size() + 3. In
    // [{"id":1}], the closing brace is column 9.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"{}", "invalid type: map, expected a sequence" + column(0)},
        {two + "7]", "[1]: invalid type: integer `7`, expected struct Task" + column(two.size() + 1)},
        {R"([{"id":1}])", "[0]: missing field `name`" + column(9)},
        {two, "EOF while parsing a value" + column(two.size())},
        {"[" + example_json + "]]", "trailing characters" + column(example_json.size() + 3)},
    };
    for (const auto& [input, error] : refused) {
        const auto decoded = tasks_from_json(input);
        ASSERT_FALSE(decoded.has_value()) << input;
        EXPECT_EQ(decoded.error().detail(), error) << input;
    }
}

TEST(Task, ReadsItsOwnJsonBack) {
    const auto task = Task::from_json(example_json);
    // On failure, the assertion message prints the error's detail.
    ASSERT_TRUE(task.has_value()) << task.error().detail();
    EXPECT_EQ(*task, example_task());
    // The error text of a refused document, or a mark that it was accepted.
    const auto refusal = [](std::string_view input) {
        const auto decoded = Task::from_json(input);
        return decoded ? std::string("(accepted)") : decoded.error().to_string();
    };
    EXPECT_EQ(refusal("7"), "invalid type: integer `7`, expected struct Task at line 1 column 1");
    // id is present, so the first missing field is name. It is reported at column 8, the closing
    // brace.
    EXPECT_EQ(refusal(R"({"id":1})"), "missing field `name` at line 1 column 8");
    // The error's path is "data", so reading stops at the unknown variant inside data rather than
    // reporting the missing id.
    const auto bad_data = Task::from_json(R"({"data":{"Nope":{}}})");
    ASSERT_FALSE(bad_data.has_value());
    EXPECT_EQ(bad_data.error().path, "data");
}

TEST(MessageResponse, JsonForm) {
    // The compact form has one key, message.
    EXPECT_EQ(to_json(MessageResponse{"Server is running"}), R"({"message":"Server is running"})");
    std::string out = "[";
    // Writing appends after existing text, and quotes inside the message are escaped.
    write_json(out, MessageResponse{"a\"b"});
    EXPECT_EQ(out, R"([{"message":"a\"b"})");
    // Unknown members are skipped, even when they hold arrays.
    EXPECT_EQ(MessageResponse::from_json(R"({"message":"ok","extra":[1]})"), MessageResponse{"ok"});
    const auto empty = MessageResponse::from_json("{}");
    ASSERT_FALSE(empty.has_value());
    // The missing field is reported at column 2, the closing brace of "{}".
    EXPECT_EQ(empty.error().to_string(), "missing field `message` at line 1 column 2");
}

} // namespace
