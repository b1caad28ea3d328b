// The reader's syntax checking, positions, string decoding and number reading.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace {

using cli_common::json::Category;
using cli_common::json::Error;
using cli_common::json::detail::Reader;

// "ok", or the error as "path: message at line L column C".
std::string skip_document(std::string_view document) {
    // The && stops at the first failure, so finish, which rejects anything but white space after
    // the value, runs only when skip_value succeeded. The first error is then the one reported.
    // detail() gives "path: message at line L column C" and leaves out the path when none was
    // added.
    Reader reader(document);
    if (reader.skip_value() && reader.finish()) {
        return "ok";
    }
    return reader.take_error().detail();
}

// Pairs an input with its expected outcome text. The string and number tests reuse it, with
// "value: ..." for a success and the error detail otherwise.
struct SyntaxCase {
    std::string input;
    std::string expected;
};

TEST(JsonReader, ChecksSyntaxAndReportsWhereItFailed) {
    const std::vector<SyntaxCase> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {" \t\r\n{\"a\":[1,{\"b\":null}],\"c\":\"\"} \n", "ok"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[,1]", "expected value at line 1 column 2"},
        {"{\"a\":x}", "expected value at line 1 column 6"},
        {"x", "expected value at line 1 column 1"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"\"ab", "EOF while parsing a string at line 1 column 3"},
        {"\"a\\", "EOF while parsing a string at line 1 column 3"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
        {"\"\\q\"", "invalid escape at line 1 column 3"},
        {std::string("\"a\x01\"", 4),
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {std::string("\"a\0\"", 4),
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trye", "expected ident at line 1 column 3"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulL", "expected ident at line 1 column 4"},
        {"fals", "EOF while parsing a value at line 1 column 4"},
        {"[true,false,null]", "ok"},
        {"01", "invalid number at line 1 column 2"},
        {"00", "invalid number at line 1 column 2"},
        {"-01", "invalid number at line 1 column 3"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"-0.5e-3", "ok"},
        {"1E+2", "ok"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{\"a\":1}x", "trailing characters at line 1 column 8"},
        {"{}\n\n  }", "trailing characters at line 3 column 3"},
        {"{\n  \"a\" 1}", "expected `:` at line 2 column 7"},
        {"[\n1,\n\n  x]", "expected value at line 4 column 3"},
        // Strings that are only skipped are not checked for UTF-8 or surrogate pairing.
        {"[\"\xff\", \"\\uDC00\"]", "ok"},
        // Numbers that are only skipped are not converted.
        {"[1e400]", "ok"},
    };
    // Each case gets a fresh Reader. The input is streamed into the failure message so a mismatch
    // names its case.
    for (const auto& c : cases) {
        EXPECT_EQ(skip_document(c.input), c.expected) << "input: " << c.input;
    }
}

// 127 nested containers pass, but the 128th is refused at its own opening character. So 128 '['
// fail at column 128. Each "{\"a\":" is five characters, so the 128th '{' stands at 127 × 5 + 1 =
// 636.
TEST(JsonReader, RefusesTheContainerThatWouldReachTheNestingLimit) {
    EXPECT_EQ(skip_document(std::string(127, '[') + std::string(127, ']')), "ok");
    EXPECT_EQ(skip_document(std::string(128, '[') + std::string(128, ']')),
              "recursion limit exceeded at line 1 column 128");
    std::string objects;
    for (int i = 0; i < 128; ++i) {
        objects += "{\"a\":";
    }
    EXPECT_EQ(skip_document(objects), "recursion limit exceeded at line 1 column 636");
    // Depth is given back when a container closes.
    std::string siblings = "[";
    for (int i = 0; i < 300; ++i) {
        siblings += i == 0 ? "[[]]" : ",[[]]";
    }
    EXPECT_EQ(skip_document(siblings + "]"), "ok");
}

// Input that runs out is Category::eof, and any other fault is Category::syntax. Neither kind
// counts as a data error, and the empty input "" is eof while "x" is syntax.
TEST(JsonReader, ClassifiesErrors) {
    struct Case {
        std::string input;
        Category category;
    };
    const std::vector<Case> cases = {
        {"", Category::eof},     {"[1", Category::eof},      {"\"a", Category::eof},
        {"x", Category::syntax}, {"[1,]", Category::syntax}, {"1 2", Category::syntax},
    };
    for (const auto& c : cases) {
        Reader reader(c.input);
        // ASSERT ends the test if a case parses, so error() is only looked at after a failure.
        ASSERT_FALSE(reader.skip_value() && reader.finish()) << c.input;
        EXPECT_EQ(reader.error().category, c.category) << c.input;
        EXPECT_FALSE(reader.error().is_data()) << c.input;
    }
}

// ---------------------------------------------------------------- strings

std::string read_string_document(std::string_view document) {
    // out starts non-empty, so the empty-string case, expecting "value: ", shows that read_string
    // replaces out's content rather than appending to it.
    Reader reader(document);
    std::string out = "stale content";
    if (reader.read_string(out) && reader.finish()) {
        return "value: " + out;
    }
    return reader.take_error().detail();
}

TEST(JsonReader, DecodesStrings) {
    const std::vector<SyntaxCase> cases = {
        {R"("")", "value: "},
        {R"(  "plain"  )", "value: plain"},
        {R"("a\"b\\c\/d")", "value: a\"b\\c/d"},
        {R"("\b\f\n\r\t")", "value: \b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "value: A\xC3\xA9\xE2\x82\xAC"},
        {R"("\u0000")", std::string("value: \0", 8)},
        {R"("\uD83D\uDE00")", "value: \xF0\x9F\x98\x80"},
        {"\"h\xC3\xA9llo \xF0\x9F\x98\x80\"", "value: h\xC3\xA9llo \xF0\x9F\x98\x80"},
        {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\uD800x")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\uD800\x")", "unexpected end of hex escape at line 1 column 9"},
        {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\uD800)", "EOF while parsing a string at line 1 column 7"},
        {R"("\uD800\u12)", "EOF while parsing a string at line 1 column 11"},
        {R"("ab\q")", "invalid escape at line 1 column 5"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
        {"\"ab\xC3\"", "invalid unicode code point at line 1 column 5"},
        {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},         // overlong
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},     // encoded surrogate
        {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"}, // above U+10FFFF
        {"\"\\n\xFF\"", "invalid unicode code point at line 1 column 5"},
        {"\"tab\there\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5"},
        {"\"a\\nb\nc\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"5", "invalid type: integer `5`, expected a string at line 1 column 1"},
        {"{}", "invalid type: map, expected a string at line 1 column 0"},
        {" []", "invalid type: sequence, expected a string at line 1 column 1"},
        {"\"a\" \"b\"", "trailing characters at line 1 column 5"},
    };
    // Same loop shape as the syntax test, with read_string in place of skip_value.
    for (const auto& c : cases) {
        EXPECT_EQ(read_string_document(c.input), c.expected) << "input: " << c.input;
    }
}

// ---------------------------------------------------------------- numbers and {found}

template <class U> std::string read_unsigned_document(std::string_view document) {
    // if constexpr picks the reader from sizeof(U), so only the matching call is compiled for each
    // U. std::to_string on a uint8_t promotes it to int, so it prints the number rather than a
    // character.
    Reader reader(document);
    U out{};
    bool ok = false;
    if constexpr (sizeof(U) == 1) {
        ok = reader.read_u8(out);
    } else if constexpr (sizeof(U) == 4) {
        ok = reader.read_u32(out);
    } else {
        ok = reader.read_u64(out);
    }
    if (ok && reader.finish()) {
        return "value: " + std::to_string(out);
    }
    return reader.take_error().detail();
}

// Only plain integers count as integers: 2.0, 1e2 (shown as 100.0) and even "-0" (shown as -0.0)
// are floating point. An integer outside 0..255 is an invalid value, and the error sits after the
// token ("256" at column 3). 1e400 fails earlier, as a number out of range.
TEST(JsonReader, ReadsU8WithRangeAndTypeChecks) {
    const std::vector<SyntaxCase> cases = {
        {"0", "value: 0"},
        {"255", "value: 255"},
        {"256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
        {"-1", "invalid value: integer `-1`, expected u8 at line 1 column 2"},
        {"2.0", "invalid type: floating point `2.0`, expected u8 at line 1 column 3"},
        {"1e2", "invalid type: floating point `100.0`, expected u8 at line 1 column 3"},
        {"-0", "invalid type: floating point `-0.0`, expected u8 at line 1 column 2"},
        {"\"18\"", "invalid type: string \"18\", expected u8 at line 1 column 4"},
        {"null", "invalid type: null, expected u8 at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected u8 at line 1 column 4"},
        {"false", "invalid type: boolean `false`, expected u8 at line 1 column 5"},
        {"[1]", "invalid type: sequence, expected u8 at line 1 column 0"},
        {"{}", "invalid type: map, expected u8 at line 1 column 0"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"01", "invalid number at line 1 column 2"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_unsigned_document<std::uint8_t>(c.input), c.expected) << "input: " << c.input;
    }
}

// The bounds are exact: 2^32 - 1 fits a u32, but 2^32 is an invalid value. 2^64 - 1 fits a u64,
// but 2^64 is read as a double and printed from its shortest digits padded with zeros, as
// 18446744073709552000.0.
TEST(JsonReader, ReadsWiderUnsignedIntegers) {
    EXPECT_EQ(read_unsigned_document<std::uint32_t>("4294967295"), "value: 4294967295");
    EXPECT_EQ(read_unsigned_document<std::uint32_t>("4294967296"),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
    EXPECT_EQ(read_unsigned_document<std::uint64_t>("18446744073709551615"), "value: 18446744073709551615");
    // Past 2^64-1 a number is floating point.
    EXPECT_EQ(read_unsigned_document<std::uint64_t>("18446744073709551616"),
              "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20");
    EXPECT_EQ(read_unsigned_document<std::uint64_t>("100000000000000000000"),
              "invalid type: floating point `100000000000000000000.0`, expected u64 at line 1 column 21");
}

// Beyond the range of a double a number is an error when it is too large and
// zero when it is too small: where its first significant digit stands once the
// exponent is applied decides, not how many digits it has.
TEST(JsonReader, NumbersBeyondTheRangeOfADouble) {
    // 0.01e311 has its first significant digit at 10^-2, shifted to 10^309, which is past the
    // largest double, so it is out of range. "1" with 400 zeros and e-50 is 10^350, also too large
    // despite the negative exponent. "0." with 700 zeros, then "1e300", is 10^-401 and reads as
    // 0.0; its column is 2 + 700 + 1 + 4 = 707. 0.00e400 has no significant digit at all, so it is
    // zero.
    const std::string zero = "invalid type: floating point `0.0`, expected u8";
    const std::vector<SyntaxCase> cases = {
        {"0.01e311", "number out of range at line 1 column 8"},
        {"1" + std::string(400, '0') + "e-50", "number out of range at line 1 column 405"},
        {"1e99999999999999999999", "number out of range at line 1 column 22"},
        {"0." + std::string(700, '0') + "1e300", zero + " at line 1 column 707"},
        {"0.00e400", zero + " at line 1 column 8"},
        {"-1e-99999999999999999999", "invalid type: floating point `-0.0`, expected u8 at line 1 column 24"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_unsigned_document<std::uint8_t>(c.input), c.expected) << "input: " << c.input;
    }
}

// The {found} text of each kind of value, seen through a u8 that refuses it.
TEST(JsonReader, DescribesWhatItFound) {
    const std::vector<SyntaxCase> cases = {
        {"-9223372036854775808", "integer `-9223372036854775808`"},
        {"-9223372036854775809", "floating point `-9223372036854776000.0`"},
        {"0.5", "floating point `0.5`"},
        {"-2.5e-3", "floating point `-0.0025`"},
        {"1e-7", "floating point `0.0000001`"},
        {"123.456e1", "floating point `1234.56`"},
        {"0.1", "floating point `0.1`"},
        {"1e-400", "floating point `0.0`"},
        {"5e-324", "floating point `0." + std::string(323, '0') + "5`"},
        {"1e300", "floating point `1" + std::string(300, '0') + ".0`"},
        {"1.7976931348623157e308", "floating point `17976931348623157" + std::string(292, '0') + ".0`"},
        {R"("a\"b")", R"(string "a\"b")"},
        {R"("\\ \t\r\n\u0000\u001b\u007f")", R"(string "\\ \t\r\n\0\u{1b}\u{7f}")"},
        {"\"\xC3\xA9/'\"", "string \"\xC3\xA9/'\""},
    };
    for (const auto& c : cases) {
        Reader reader(c.input);
        std::uint8_t out = 0;
        ASSERT_FALSE(reader.read_u8(out)) << c.input;
        const Error& error = reader.error();
        EXPECT_TRUE(error.is_data()) << c.input;
        // Everything up to and including the first ": " is cut off. This covers both "invalid
        // type: " and "invalid value: ", so only the found text and the trailing "expected u8" are
        // compared.
        const std::string prefix = error.message.substr(0, error.message.find(": ") + 2);
        EXPECT_EQ(error.message, prefix + c.expected + ", expected u8") << c.input;
    }
}

// ---------------------------------------------------------------- positions of pending errors

TEST(JsonReader, GivesRecordErrorsThePositionWhereTheContainerWasLeft) {
    // Walks one object by hand to show where a record-level error is placed. fail_data records a
    // data error and returns false, and close_after_error then consumes up to the '}' and also
    // returns false. The error takes the column of that '}', which is the 8th character of {"a":1
    // }.
    Reader reader("{\"a\":1 } ");
    bool first = true;
    bool more = false;
    std::string_view key;
    // enter consumes the '{'. next_key takes first and more by reference and hands back the key
    // through a string_view.
    ASSERT_TRUE(reader.enter());
    ASSERT_TRUE(reader.next_key(first, more, key));
    EXPECT_EQ(key, "a");
    ASSERT_TRUE(reader.read_colon());
    ASSERT_TRUE(reader.skip_value());
    EXPECT_FALSE(reader.fail_data("missing field `b`"));
    EXPECT_FALSE(reader.close_after_error('}'));
    const Error error = reader.take_error();
    EXPECT_EQ(error.to_string(), "missing field `b` at line 1 column 8");
    EXPECT_TRUE(error.is_data());
}

// Segments are added from the innermost out: a name is joined with ".", an
// index with nothing before it, and an empty name is a segment too.
TEST(JsonReader, BuildsPathsFromTheInsideOut) {
    using Segment = std::variant<std::string_view, std::size_t>;
    // Segments are applied from the inside out. A name gets a "." before whatever is already
    // there, and an index gets none. So {"name", 2, "items"} builds "name", then "[2].name", then
    // "items[2].name". Any segment, even a single empty name, makes detail() emit "path: ", which
    // is why {""} gives ": message".
    struct Case {
        std::vector<Segment> inside_out;
        std::string detail;
    };
    const std::string message = "expected value at line 1 column 1";
    const std::vector<Case> cases = {
        {{}, message},
        {{"name", std::size_t{2}, "items"}, "items[2].name: " + message},
        {{std::size_t{1}, std::size_t{0}}, "[0][1]: " + message},
        {{""}, ": " + message},
        {{"", "a"}, "a.: " + message},
        {{"a", ""}, ".a: " + message},
        {{"", ""}, ".: " + message},
        {{"", std::size_t{0}}, "[0].: " + message},
        {{std::size_t{0}, ""}, "[0]: " + message},
        {{"[1]", "a"}, "a.[1]: " + message}, // a name that looks like an index is still a name
    };
    for (const auto& c : cases) {
        Reader reader("x");
        EXPECT_FALSE(reader.skip_value());
        for (const auto& segment : c.inside_out) {
            if (const auto* name = std::get_if<std::string_view>(&segment)) {
                reader.prefix_path(*name);
            } else {
                reader.prefix_index(std::get<std::size_t>(segment));
            }
        }
        EXPECT_EQ(reader.take_error().detail(), c.detail);
    }
}

} // namespace
