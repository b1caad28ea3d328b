// Case-insensitive comparison and hexadecimal digits at the edges of the
// letter and digit ranges.
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <cli_common/ascii.hpp>

namespace {

namespace ascii = cli_common::ascii;

TEST(Ascii, ComparesIgnoringOnlyAsciiLetterCase) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"", "", true},
        {"100-Continue", "100-continue", true},
        {"APPLICATION", "application", true},
        {"AZ", "az", true},
        {"@[", "`{", false}, // the neighbours of A-Z and a-z are not letters
        {"json", "jsonx", false},
        {"\xC3\x89", "\xC3\xA9", false}, // non-ASCII letters keep their case
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ascii::equal_ignoring_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    }
}

TEST(Ascii, ReadsHexadecimalDigitsOfEitherCase) {
    struct Case {
        char digit;
        int value;
    };
    const std::vector<Case> cases = {
        {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'/', -1},
        {':', -1}, {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1}, {' ', -1}, {'\xC1', -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ascii::hex_value(c.digit), c.value) << c.digit;
    }
    for (int value = 0; value < 16; ++value) {
        EXPECT_EQ(ascii::hex_value(ascii::lower_hex_digits[static_cast<std::size_t>(value)]), value);
    }
}

} // namespace
