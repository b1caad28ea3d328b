// KYC levels: text form, text parsing and JSON forms.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_common/models/kyc_level.hpp"

namespace {

using namespace cli_common::models;

// Each level prints, parses back and is written to JSON by the same name. Parsing is exact: case,
// surrounding spaces and an empty string are refused, with "Invalid KYC level: " followed by the
// input.
TEST(KYCLevel, TextFormAndParsing) {
    const std::vector<std::pair<KYCLevel, std::string>> levels = {
        {KYCLevel::KYC0, "KYC0"}, {KYCLevel::KYC1, "KYC1"}, {KYCLevel::KYC2, "KYC2"},
        {KYCLevel::KYC3, "KYC3"}, {KYCLevel::KYC4, "KYC4"},
    };
    for (const auto& [level, name] : levels) {
        std::ostringstream stream;
        stream << level;
        EXPECT_EQ(stream.str(), name);
        EXPECT_EQ(parse_kyc_level(name), level);
        std::string json;
        write_json(json, level);
        EXPECT_EQ(json, "\"" + name + "\"");
    }
    for (const std::string refused : {"kyc1", "KYC5", "KYC", "KYC1 ", " KYC1", "", "1"}) {
        EXPECT_EQ(parse_kyc_level(refused), tl::unexpected("Invalid KYC level: " + refused)) << refused;
    }
}

// JSON takes the name as a string or as an object whose single key is the name with a null value.
// Errors carry the position: "kyc1" fails after its closing quote at column 6. A second key, a
// non-null value or a bare number are all refused, the number with "expected value" rather than a
// type error.
TEST(KYCLevel, JsonForms) {
    const std::string all = "expected one of `KYC0`, `KYC1`, `KYC2`, `KYC3`, `KYC4`";
    struct Case {
        std::string input;
        std::string expected; // level name, or the error
    };
    const std::vector<Case> cases = {
        {R"("KYC3")", "KYC3"},
        {R"({"KYC2":null})", "KYC2"},
        {R"( { "KYC0" : null } )", "KYC0"},
        {R"("kyc1")", "unknown variant `kyc1`, " + all + " at line 1 column 6"},
        {R"({"KYC9":null})", "unknown variant `KYC9`, " + all + " at line 1 column 7"},
        {R"({"KYC2":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
        {R"({"KYC2":null,"KYC3":null})", "expected value at line 1 column 12"},
        {R"({"KYC2":null)", "EOF while parsing an object at line 1 column 12"},
        {R"({"KYC2" null})", "expected `:` at line 1 column 9"},
        {R"({1:null})", "key must be a string at line 1 column 2"},
        {"3", "expected value at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        const auto level = kyc_level_from_json(c.input);
        // Prints the level's name on success and the error's message and position on failure, so
        // both kinds of result compare against one string.
        EXPECT_EQ(level ? std::string(to_string(*level)) : level.error().to_string(), c.expected) << c.input;
    }
}

} // namespace
