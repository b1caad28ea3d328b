// The date header text: IMF-fixdate, and the per-second cache tracks the clock.

#include "http/date_cache.hpp"

#include <ctime>
#include <vector>

#include <gtest/gtest.h>

namespace quorix::http {
namespace {

TEST(DateCache, FormatsImfFixdate) {
    const std::vector<std::pair<std::time_t, std::string_view>> cases = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {1797309234, "Tue, 15 Dec 2026 04:33:54 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (const auto& [seconds, text] : cases) {
        char out[29];
        EXPECT_EQ(format_http_date(seconds, out), text);
    }
}

TEST(DateCache, NowMatchesTheClock) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::time_t before = std::time(nullptr);
        const std::string now(http_date_now());
        const std::time_t after = std::time(nullptr);
        if (before != after) {
            continue; // the second turned over while we looked
        }
        char expected[29];
        EXPECT_EQ(now, format_http_date(before, expected));
        return;
    }
}

} // namespace
} // namespace quorix::http
