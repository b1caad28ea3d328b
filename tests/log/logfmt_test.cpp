// Log lines: how values are written (bare, quoted, escaped), that whatever a
// value holds the line stays one well-formed line that reads back as the
// value, and the time field.

#include "log/logfmt.hpp"

#include <chrono>
#include <ostream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "logfmt_reader.hpp"

namespace quorix::log {
namespace {

using quorix::testing::read_log_line;

// One parameterized case: the bytes handed to append_value and the exact text expected back. The
// name doubles as the test's suffix through the instantiation's name generator, so gtest needs
// each to be unique and made of letters, digits and underscores.
struct ValueCase {
    std::string name;
    std::string value;
    std::string written;
    // Test listings show the case's name rather than its bytes.
    friend void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }
};

class Values : public ::testing::TestWithParam<ValueCase> {};

// Checks both directions: the written form matches byte for byte, and the reader parses it back to
// the original bytes, so writing and reading agree on every escape.
TEST_P(Values, AreWrittenAsTheFormatSaysAndReadBack) {
    const auto& c = GetParam();
    std::string out;
    append_value(out, c.value);
    EXPECT_EQ(out, c.written);
    // append_value writes only the value, so "key=" turns it into a one-field line the reader
    // accepts.
    const auto read = read_log_line("key=" + out);
    ASSERT_TRUE(read.has_value()) << out;
    EXPECT_EQ(read->get("key"), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Logfmt, Values,
    ::testing::Values(
        ValueCase{"Plain", "/tasks/12", "/tasks/12"},
        ValueCase{"PrintablePunctuation", "/a-b_c.d~!$&'()*+,;:@{}|?x", "/a-b_c.d~!$&'()*+,;:@{}|?x"},
        ValueCase{"Empty", "", R"("")"},
        ValueCase{"EqualsSign", "/tasks?active=true", R"("/tasks?active=true")"},
        ValueCase{"Blank", "a b", R"("a b")"}, ValueCase{"Quotes", R"(say "hi")", R"("say \"hi\"")"},
        ValueCase{"Backslash", R"(a\b)", R"("a\\b")"},
        ValueCase{"LineEndsAndTab", "a\nb\rc\td", R"("a\nb\rc\td")"},
        ValueCase{"ForgedSecondLine", "/x\ntime=0 event=request status=200",
                  R"("/x\ntime=0 event=request status=200")"},
        ValueCase{"Escape", "\x1b[31mred", R"("\x1b[31mred")"},
        ValueCase{"NulAndDel", std::string("a\0b\x7f", 4), R"("a\x00b\x7f")"},
        ValueCase{"Utf8KeptAsIs", "caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
        ValueCase{"InvalidBytes", "\xff\xfe", R"("\xff\xfe")"},
        ValueCase{"TruncatedSequence", "a\xc3", R"("a\xc3")"},
        ValueCase{"Overlong", "\xc0\xaf", R"("\xc0\xaf")"},
        ValueCase{"Surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
        ValueCase{"StrayContinuation", "\x80x", R"("\x80x")"},
        ValueCase{"C1Control", "\xc2\x9b", R"("\u009b")"},
        ValueCase{"LineSeparator", "a\xe2\x80\xa8z", R"("a\u2028z")"},
        ValueCase{"BidiOverride", "\xe2\x80\xaegnp.exe", R"("\u202egnp.exe")"},
        ValueCase{"BidiIsolate", "\xe2\x81\xa6x\xe2\x81\xa9", R"("\u2066x\u2069")"}),
    [](const ::testing::TestParamInfo<ValueCase>& value_case) { return value_case.param.name; });

// Random bytes, the awkward ones often: every value gives one line that the
// reader takes and that reads back as the value.
TEST(Logfmt, AnyBytesGiveOneLineThatReadsBack) {
    // The seed goes into the trace so a failing run names it; mt19937_64 with the same seed yields
    // the same values again.
    const auto seed = e2e::test_seed();
    SCOPED_TRACE(e2e::seed_note(seed));
    std::mt19937_64 random(seed);
    // The count 18 is one more than the escapes written, so the literal's terminating NUL joins
    // the set as one more awkward byte.
    const std::string awkward = std::string("\n\r\t\"\\= \x1b\x7f\x80\xbf\xc2\xe2\xed\xf0\xf4\xff", 18);
    for (int round = 0; round < 5000; ++round) {
        // Lengths run from 0 to 23, so empty values occur too.
        std::string value(random() % 24, ' ');
        for (auto& c : value) {
            c = random() % 2 == 0 ? awkward[random() % awkward.size()] : static_cast<char>(random() % 256);
        }
        std::string line;
        // A second field after the value shows that the value neither swallows nor breaks its
        // neighbour.
        LogLine(line).text("a", value).text("b", "x").end();
        // The only line end must be the last byte, which end() appends; a newline from the value
        // would be found earlier.
        ASSERT_EQ(line.find('\n'), line.size() - 1);
        // The reader is given the line without its line end.
        const auto read = read_log_line(std::string_view(line).substr(0, line.size() - 1));
        ASSERT_TRUE(read.has_value()) << line;
        ASSERT_EQ(read->keys(), (std::vector<std::string>{"a", "b"})) << line;
        ASSERT_EQ(read->get("a"), value) << line;
    }
}

// The expected result holds nothing of "left over", so what end() returns is only this line's
// fields.
TEST(Logfmt, LineJoinsFieldsWithOneSpaceAndEndsWithALineEnd) {
    std::string out = "left over";
    // INT64_MIN must come out in full; the error text has spaces and a colon, so only it is
    // quoted.
    const auto line = LogLine(out)
                          .text("event", "request")
                          .number("status", 500)
                          .number("delta", -7)
                          .number("big", INT64_MIN)
                          .text("error", "UNIQUE constraint failed: tasks.key")
                          .end();
    EXPECT_EQ(line, "event=request status=500 delta=-7 big=-9223372036854775808 "
                    "error=\"UNIQUE constraint failed: tasks.key\"\n");
}

TEST(Logfmt, TimeIsUtcWithMicroseconds) {
    using std::chrono::microseconds;
    using std::chrono::system_clock;
    struct Case {
        std::int64_t since_epoch_us;
        std::string text;
    };
    // Within one second and across a second, so that the cached second is
    // both kept and renewed.
    const std::vector<Case> cases = {
        {1797217272345678, "2026-12-14T03:01:12.345678Z"}, {1797217272999999, "2026-12-14T03:01:12.999999Z"},
        {1797217273000001, "2026-12-14T03:01:13.000001Z"}, {0, "1970-01-01T00:00:00.000000Z"},
        {951868799000005, "2000-02-29T23:59:59.000005Z"},
    };
    // Worked example: 1797217272345678 us is 1797217272 s plus 345678 us, printed as fraction
    // .345678; 0 still prints six zeros, since the fraction is padded.
    for (const auto& c : cases) {
        std::string out;
        LogLine(out).time(system_clock::time_point(microseconds(c.since_epoch_us)));
        EXPECT_EQ(out, "time=" + c.text);
    }
}

} // namespace
} // namespace quorix::log
