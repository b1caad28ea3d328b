// The process metrics: /proc/<pid>/stat read right whatever the command's
// name holds, the boot time found in /proc/stat, and the figures of this
// process as a scrape shows them.

#include "metrics/process_metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "exposition_reader.hpp"

namespace quorix::metrics {
namespace {

// Fields 3 to 24 after the name: state ... utime(14)=250 stime(15)=50
// starttime(22)=987654 vsize(23) rss(24)=2016, then more.
constexpr std::string_view fields = "S 1 1234 1234 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 3 0 987654 "
                                    "12345678 2016 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1\n";

// Every accepted case puts the same fields after the name's last closing parenthesis, so a parse
// that began counting after an earlier ")" in the name, as in "(a) b (c) S) )", would read shifted
// values.
TEST(ProcessStat, FieldsAreCountedFromTheEndOfTheName) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> user_ticks; // nullopt: refused
    };
    // The refused cases are fields cut off after 60 characters, an "x" where the user ticks stand,
    // a name without parentheses, and empty text.
    const std::vector<Case> cases = {
        {"1234 (quorix) " + std::string(fields), 250},
        {"1234 (a) b (c) S) ) " + std::string(fields), 250},
        {"1234 (with\nline) " + std::string(fields), 250},
        {"1234 () " + std::string(fields), 250},
        {"1234 (quorix) " + std::string(fields.substr(0, 60)), std::nullopt},
        {"1234 (quorix) S 1 1234 1234 0 -1 4194560 100 0 0 0 x 50 0 0 20 0 3 0 987654 1 2016", std::nullopt},
        {"1234 quorix S", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto stat = parse_process_stat(c.text);
        // ASSERT stops the test at the first case whose acceptance differs, and SCOPED_TRACE names
        // its text.
        ASSERT_EQ(stat.has_value(), c.user_ticks.has_value());
        if (stat) {
            // Every accepted case shares the same fields, so these fixed values hold for each of
            // them.
            EXPECT_EQ(stat->user_ticks, 250u);
            EXPECT_EQ(stat->system_ticks, 50u);
            EXPECT_EQ(stat->start_ticks, 987654u);
            EXPECT_EQ(stat->resident_pages, 2016u);
        }
    }
}

TEST(ProcessStat, BootTimeIsTheBtimeLine) {
    // The btime line is found among other lines, and also as a last line without a newline;
    // "xbtime" shows the key must start its line.
    EXPECT_EQ(parse_boot_time("cpu  1 2 3\nintr 5\nbtime 1797540000\nprocesses 9\n"), 1797540000u);
    EXPECT_EQ(parse_boot_time("btime 17"), 17u);
    EXPECT_EQ(parse_boot_time("cpu 1\nxbtime 5\n"), std::nullopt);
    EXPECT_EQ(parse_boot_time("btime x\n"), std::nullopt);
    EXPECT_EQ(parse_boot_time(""), std::nullopt);
}

TEST(ProcessMetrics, ThisProcessAsAScrapeShowsIt) {
    std::string text;
    Exposition out(text);
    collect_process(out);
    const auto scrape = testing::read_exposition(text);
    EXPECT_EQ(scrape.families, (std::vector<std::string>{
                                   "process_cpu_seconds_total", "process_start_time_seconds",
                                   "process_resident_memory_bytes", "process_open_fds", "process_max_fds"}));

    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double started = scrape.value("process_start_time_seconds");
    // The start time must lie between an hour ago and one second ahead of now, the second allowing
    // for rounding.
    EXPECT_LE(started, now + 1);
    EXPECT_GT(started, now - 3600); // a test program is younger than an hour
    EXPECT_GE(scrape.value("process_cpu_seconds_total"), 0);
    // 1 << 20 is 1048576 bytes, one MiB.
    EXPECT_GT(scrape.value("process_resident_memory_bytes"), 1 << 20);

    // The descriptors open now, the one of the listing aside.
    std::size_t open = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++open;
    }
    // collect_process ran before the listing opened its descriptor, so e.g. 5 listed entries
    // expect 4.
    EXPECT_EQ(scrape.value("process_open_fds"), static_cast<double>(open - 1));
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The scrape must show the soft limit, rlim_cur.
    EXPECT_EQ(scrape.value("process_max_fds"), static_cast<double>(limit.rlim_cur));
}

} // namespace
} // namespace quorix::metrics
