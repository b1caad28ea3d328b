// The text exposition: times in seconds written exactly, label values and
// help texts escaped so that nothing breaks a line, histograms with
// cumulative buckets ending in +Inf, then the sum and the count.

#include "metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorix::metrics {
namespace {

// Checks the text exposition writer. append_seconds turns microseconds into the shortest exact
// decimal of seconds. Exposition writes each family as HELP and TYPE lines followed by its
// samples, escaping what would break a line. histogram renders TimeHistogramTotals as cumulative
// buckets ending at +Inf, then sum and count. Each test writes into a string and compares it
// whole.
TEST(Exposition, SecondsAreWrittenExactly) {
    struct Case {
        std::uint64_t microseconds;
        std::string text;
    };
    // Trailing zeros and a bare point are dropped: 1'500 µs is 0.0015 and 1'000'000 is 1, while
    // 86'400'000'001 keeps all six fractional digits.
    const std::vector<Case> cases = {
        {0, "0"},           {1, "0.000001"},
        {25, "0.000025"},   {1'500, "0.0015"},
        {100'000, "0.1"},   {1'000'000, "1"},
        {2'500'000, "2.5"}, {1'234'567, "1.234567"},
        {10'000'000, "10"}, {86'400'000'001, "86400.000001"},
    };
    for (const auto& c : cases) {
        std::string out = "x=";
        append_seconds(out, c.microseconds);
        EXPECT_EQ(out, "x=" + c.text) << c.microseconds;
    }
}

TEST(Exposition, FamiliesAndSamplesAreLinesOfTheirOwn) {
    std::string text;
    Exposition out(text);
    // In the help text the backslash is doubled and the line end becomes \n, but the quotes stay
    // as they are; in label values, quotes are escaped as well.
    out.family("a_total", Type::counter, "Help with a \\ backslash\nand a line end \"quoted\".");
    // The largest uint64 is written as a full integer, with no exponent.
    out.sample("a_total", {}, std::uint64_t{18446744073709551615U});
    // Labels keep the order given, and braces inside a value need no escaping.
    out.sample("a_total", {{"route", "/tasks/{id}"}, {"method", "GET"}}, std::uint64_t{3});
    out.sample("a_total", {{"odd", "a\"b\\c\nd"}}, std::uint64_t{0});
    out.family("b", Type::gauge, "Seconds.");
    // A double gauge of this size is written as plain digits, not in scientific form.
    out.sample("b", {}, 1797543816.21);
    out.seconds("b", {{"x", "y"}}, 1'500);
    EXPECT_EQ(text, "# HELP a_total Help with a \\\\ backslash\\nand a line end \"quoted\".\n"
                    "# TYPE a_total counter\n"
                    "a_total 18446744073709551615\n"
                    "a_total{route=\"/tasks/{id}\",method=\"GET\"} 3\n"
                    "a_total{odd=\"a\\\"b\\\\c\\nd\"} 0\n"
                    "# HELP b Seconds.\n"
                    "# TYPE b gauge\n"
                    "b 1797543816.21\n"
                    "b{x=\"y\"} 0.0015\n");
}

TEST(Exposition, HistogramBucketsAreCumulative) {
    TimeHistogram histogram;
    for (const auto us : {0, 25, 26, 100, 4'000, 10'000'000, 10'000'001, 99'000'000}) {
        histogram.observe(std::chrono::microseconds(us));
    }
    // The histogram now holds 9 observations, 0 and -5 both falling in the first bucket and adding
    // nothing to the sum.
    histogram.observe(std::chrono::microseconds(-5)); // a clock that went back counts as 0
    TimeHistogramTotals totals;
    // Adding the same histogram twice doubles every bucket, the count (9 to 18) and the sum.
    totals.add(histogram);
    totals.add(histogram);
    EXPECT_EQ(totals.count(), 18u);
    EXPECT_EQ(totals.sum_us, 2u * (25 + 26 + 100 + 4'000 + 10'000'000 + 10'000'001 + 99'000'000));

    std::string text;
    Exposition out(text);
    out.histogram("t_seconds", {{"route", "r"}}, totals);
    // The first bucket holds 0, 25 and -5 from both adds, 3×2 = 6. Then 26 adds 2 for 8, 100 gives
    // 10, 4'000 enters at 0.005 for 12, and 10'000'000 at 10 for 14. Finally 10'000'001 and
    // 99'000'000 appear only at +Inf, giving 18.
    const std::vector<std::string> expected_buckets = {
        "0.000025 6", "0.00005 8", "0.0001 10", "0.00025 10", "0.0005 10", "0.001 10", "0.0025 10",
        "0.005 12",   "0.01 12",   "0.025 12",  "0.05 12",    "0.1 12",    "0.25 12",  "0.5 12",
        "1 12",       "2.5 12",    "5 12",      "10 14",      "+Inf 18",
    };
    std::string expected;
    for (const auto& bucket : expected_buckets) {
        const auto space = bucket.find(' ');
        expected += "t_seconds_bucket{route=\"r\",le=\"" + bucket.substr(0, space) + "\"}" +
                    bucket.substr(space) + "\n";
    }
    // The sum is 2 × 119'004'152 µs = 238'008'304 µs, written as 238.008304 seconds.
    expected += "t_seconds_sum{route=\"r\"} 238.008304\nt_seconds_count{route=\"r\"} 18\n";
    EXPECT_EQ(text, expected);
}

} // namespace
} // namespace quorix::metrics
