// The enums written as their names, task status and KYC level: one name is
// printed, parsed and written as a JSON string; reading JSON also takes the
// name as an object's only key with a null value.
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cli_common/models/kyc_level.hpp"
#include "cli_common/models/task.hpp"

namespace {

using namespace cli_common::models;

// What a read gave: the enumerator's name, or the error's text.
template <typename Enum> std::string outcome(const tl::expected<Enum, std::string>& read) {
    // The text parsers fail with a plain string, while the JSON readers fail with a json::Error.
    // Its to_string gives the message and position without any path.
    return read ? std::string(to_string(*read)) : read.error();
}
template <typename Enum> std::string outcome(const tl::expected<Enum, cli_common::json::Error>& read) {
    return read ? std::string(to_string(*read)) : read.error().to_string();
}

// The three output forms must agree: to_string, operator<< and write_json, the last with the name
// in quotes. SCOPED_TRACE adds the name to any failure inside.
template <typename Enum> void expect_named(Enum value, const std::string& name) {
    SCOPED_TRACE(name);
    EXPECT_EQ(to_string(value), name);
    std::ostringstream stream;
    stream << value;
    EXPECT_EQ(stream.str(), name);
    std::string json;
    write_json(json, value);
    EXPECT_EQ(json, "\"" + name + "\"");
}

// Every enumerator of both enums makes the full round trip: printed, parsed from text and read
// from a JSON string.
TEST(NamedEnum, EachEnumeratorIsPrintedParsedAndWrittenByItsName) {
    const std::vector<std::pair<TaskStatus, std::string>> statuses = {
        {TaskStatus::Pending, "Pending"},     {TaskStatus::Ready, "Ready"},
        {TaskStatus::Executing, "Executing"}, {TaskStatus::Executed, "Executed"},
        {TaskStatus::Aborted, "Aborted"},     {TaskStatus::Expired, "Expired"},
    };
    for (const auto& [status, name] : statuses) {
        expect_named(status, name);
        EXPECT_EQ(parse_task_status(name), status);
        EXPECT_EQ(task_status_from_json("\"" + name + "\""), status);
    }
    const std::vector<std::pair<KYCLevel, std::string>> levels = {
        {KYCLevel::KYC0, "KYC0"}, {KYCLevel::KYC1, "KYC1"}, {KYCLevel::KYC2, "KYC2"},
        {KYCLevel::KYC3, "KYC3"}, {KYCLevel::KYC4, "KYC4"},
    };
    for (const auto& [level, name] : levels) {
        expect_named(level, name);
        EXPECT_EQ(parse_kyc_level(name), level);
        EXPECT_EQ(kyc_level_from_json("\"" + name + "\""), level);
    }
}

using Read = std::string (*)(std::string_view);
// Captureless lambdas convert to plain function pointers, so one table can hold readers of both
// enums in both forms.
const Read status_text = [](std::string_view text) { return outcome(parse_task_status(text)); };
const Read status_json = [](std::string_view text) { return outcome(task_status_from_json(text)); };
const Read level_text = [](std::string_view text) { return outcome(parse_kyc_level(text)); };
const Read level_json = [](std::string_view text) { return outcome(kyc_level_from_json(text)); };

// Errors point just past the offending token: "ready" with its quotes is 7 characters, so column
// 7. For a bare number, task status reports an invalid type naming enum TaskStatus, while KYC
// level reports only "expected value".
TEST(NamedEnum, ReadsTextAndJsonForms) {
    const std::string statuses =
        "expected one of `Pending`, `Ready`, `Executing`, `Executed`, `Aborted`, `Expired`";
    const std::string levels = "expected one of `KYC0`, `KYC1`, `KYC2`, `KYC3`, `KYC4`";
    struct Case {
        const char* reader;
        Read read;
        std::string input;
        std::string expected; // the name, or the error
    };
    std::vector<Case> cases = {
        // JSON: a string, or an object with the name as its only key.
        {"status json", status_json, R"({"Expired":null})", "Expired"},
        {"level json", level_json, R"({"KYC2":null})", "KYC2"},
        {"level json", level_json, R"( { "KYC0" : null } )", "KYC0"},
        {"status json", status_json, R"("ready")",
         "unknown variant `ready`, " + statuses + " at line 1 column 7"},
        {"level json", level_json, R"("kyc1")", "unknown variant `kyc1`, " + levels + " at line 1 column 6"},
        {"level json", level_json, R"({"KYC9":null})",
         "unknown variant `KYC9`, " + levels + " at line 1 column 7"},
        {"level json", level_json, R"({"KYC2":1})",
         "invalid type: integer `1`, expected unit at line 1 column 9"},
        {"level json", level_json, R"({"KYC2":null,"KYC3":null})", "expected value at line 1 column 12"},
        {"level json", level_json, R"({"KYC2":null)", "EOF while parsing an object at line 1 column 12"},
        {"level json", level_json, R"({"KYC2" null})", "expected `:` at line 1 column 9"},
        {"level json", level_json, R"({1:null})", "key must be a string at line 1 column 2"},
        // A number: only task status names its type in the error.
        {"status json", status_json, "1",
         "invalid type: integer `1`, expected enum TaskStatus at line 1 column 1"},
        {"level json", level_json, "3", "expected value at line 1 column 1"},
        {"level json", level_json, "", "EOF while parsing a value at line 1 column 0"},
    };
    // Text: the exact name only.
    for (const std::string refused : {"ready", "Ready ", " Ready", "READY", "", "Done", "1"}) {
        // The text form takes only the exact name, so lower or upper case, surrounding spaces, an
        // empty string, an unknown word and a number are all refused.
        cases.push_back({"status text", status_text, refused, "Invalid task status: " + refused});
    }
    for (const std::string refused : {"kyc1", "KYC5", "KYC", "KYC1 ", " KYC1", "", "1"}) {
        cases.push_back({"level text", level_text, refused, "Invalid KYC level: " + refused});
    }
    // The reader label is printed with the input, so a failure shows which of the four readers
    // gave it.
    for (const auto& c : cases) {
        EXPECT_EQ(c.read(c.input), c.expected) << c.reader << ": " << c.input;
    }
}

} // namespace
