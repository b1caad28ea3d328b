#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <cli_common/json/utf8.hpp>

namespace {

using cli_common::json::utf8_character_length;
using cli_common::json::valid_utf8;

struct Utf8Case {
    std::string text;
    bool valid;
};

TEST(Utf8, AcceptsExactlyWellFormedText) {
    using namespace std::string_literals;
    const Utf8Case cases[] = {
        {"", true},
        {"plain ASCII, long enough for the eight-byte steps", true},
        {"\x7F"s, true},
        {"\0"s, true},
        {"\xC2\x80", true},          // U+0080, the first two-byte form
        {"\xDF\xBF", true},          // U+07FF
        {"\xE0\xA0\x80", true},      // U+0800
        {"\xED\x9F\xBF", true},      // U+D7FF, just below the surrogates
        {"\xEE\x80\x80", true},      // U+E000, just above them
        {"\xEF\xBF\xBF", true},      // U+FFFF
        {"\xF0\x90\x80\x80", true},  // U+10000
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF, the last code point
        {"12345678\xC3\xA9", true},  // a multi-byte form right after an ASCII word
        {"\xC0\xAF", false},         // overlong '/'
        {"\xC1\xBF", false},         // overlong
        {"\xE0\x9F\xBF", false},     // overlong three-byte form
        {"\xF0\x8F\xBF\xBF", false}, // overlong four-byte form
        {"\xED\xA0\x80", false},     // U+D800, a surrogate
        {"\xED\xBF\xBF", false},     // U+DFFF
        {"\xF4\x90\x80\x80", false}, // above U+10FFFF
        {"\xF5\x80\x80\x80", false}, // lead byte that never starts a form
        {"\x80", false},             // continuation byte alone
        {"\xC3", false},             // cut short at the end
        {"\xE2\x82", false},         // cut short at the end
        {"\xE2\x28\xA1", false},     // second byte not a continuation
        {"\xF0\x90\x80\x28", false}, // last byte not a continuation
        {"1234567\xFF"
         "abcdefgh",
         false}, // bad byte inside the first word
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
    }
}

// Only the character at the front counts; what follows it may be anything.
TEST(Utf8, CharacterLengthAtTheFront) {
    using namespace std::string_literals;
    const struct {
        std::string text;
        std::size_t length;
    } cases[] = {
        {"", 0},
        {"a\xFF", 1},
        {"\0"s, 1},
        {"\xC3\xA9\xFF", 2},      // U+00E9
        {"\xE2\x82\xAC", 3},      // U+20AC
        {"\xF4\x8F\xBF\xBFx", 4}, // U+10FFFF
        {"\x80"
         "a",
         0},         // continuation byte
        {"\xC3", 0}, // cut short
        {"\xC3"
         "a",
         0},                         // second byte not a continuation
        {"\xE0\x9F\xBF", 0},         // overlong
        {"\xED\xA0\x80", 0},         // surrogate
        {"\xF4\x90\x80\x80", 0},     // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", 0}, // five-byte form
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_character_length(c.text), c.length) << testing::PrintToString(c.text);
    }
}

} // namespace
