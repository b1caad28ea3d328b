// Compact JSON writing: string escapes, integers and the plain float form.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_common/json/writer.hpp"

namespace {

using namespace cli_common::json;

TEST(JsonWriter, EscapesStringsTheStandardWay) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"quote\" back\\slash", R"("quote\" back\\slash")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
        {"\x7f", "\"\x7f\""},
        {"a/b", R"("a/b")"},
        {"h\xC3\xA9llo \xF0\x9F\x98\x80", "\"h\xC3\xA9llo \xF0\x9F\x98\x80\""},
        {"\xFF", "\"\xFF\""},
    };
    for (const auto& c : cases) {
        std::string out = "prefix:";
        write_string(out, c.input);
        EXPECT_EQ(out, "prefix:" + c.expected) << c.input;
    }
}

// Covers both 64-bit extremes. These include the int64 minimum, which has no positive counterpart
// in int64.
TEST(JsonWriter, WritesIntegersAndLiterals) {
    std::string out;
    write_uint(out, 0);
    out += ' ';
    write_uint(out, std::numeric_limits<std::uint64_t>::max());
    out += ' ';
    write_int(out, std::numeric_limits<std::int64_t>::min());
    out += ' ';
    write_bool(out, true);
    out += ' ';
    write_bool(out, false);
    out += ' ';
    write_null(out);
    EXPECT_EQ(out, "0 18446744073709551615 -9223372036854775808 true false null");
}

// write_plain_double always writes a decimal point and never an exponent, so 1e21 becomes 22
// digits followed by ".0". Digits are the shortest that round-trip, so 0.1 + 0.2 shows as
// 0.30000000000000004.
TEST(JsonWriter, WritesDoublesInPlainNotation) {
    struct Case {
        double input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {2.0, "2.0"},
        {0.5, "0.5"},
        {-1.25, "-1.25"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-7, "0.0000001"},
        {123456789.0, "123456789.0"},
        {1e21, "1000000000000000000000.0"},
        {1.5e300, "15" + std::string(299, '0') + ".0"},
    };
    for (const auto& c : cases) {
        std::string out;
        write_plain_double(out, c.input);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(JsonWriter, QuotesTextForErrorMessages) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a\"b", R"("a\"b")"},
        {"\\", R"("\\")"},
        {std::string("\t\r\n\0", 4), R"("\t\r\n\0")"},
        {"\x1b\x01\x7f", R"("\u{1b}\u{1}\u{7f}")"},
        {"\xC2\x85", R"("\u{85}")"},
        {"\xC3\xA9 '/' \xF0\x9F\x98\x80", "\"\xC3\xA9 '/' \xF0\x9F\x98\x80\""},
    };
    for (const auto& c : cases) {
        std::string out;
        write_debug_quoted(out, c.input);
        EXPECT_EQ(out, c.expected) << c.input;
    }
}

} // namespace
