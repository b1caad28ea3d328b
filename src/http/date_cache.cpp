/*
 * Formats the HTTP date header text by hand into a fixed 29-character buffer, and caches that text
 * per thread so it is only reformatted when the second changes.
 */
#include "http/date_cache.hpp"

#include <cstdint>

namespace quorix::http {
namespace {

// Writes exactly two digits, so value must be in 0..99; for example 7 gives "07".
void put2(char* out, int value) noexcept {
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
}

} // namespace

std::string_view format_http_date(std::time_t seconds, char (&out)[29]) noexcept {
    static constexpr const char* days = "SunMonTueWedThuFriSat";
    static constexpr const char* months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char* p = out;
    for (int i = 0; i < 3; ++i) {
        *p++ = days[tm.tm_wday * 3 + i];
    }
    *p++ = ',';
    *p++ = ' ';
    put2(p, tm.tm_mday);
    p += 2;
    *p++ = ' ';
    for (int i = 0; i < 3; ++i) {
        *p++ = months[tm.tm_mon * 3 + i];
    }
    *p++ = ' ';
    // tm_year counts from 1900, so 126 gives 2026, written as "20" then "26".
    const int year = tm.tm_year + 1900;
    put2(p, (year / 100) % 100);
    put2(p + 2, year % 100);
    p += 4;
    *p++ = ' ';
    put2(p, tm.tm_hour);
    p += 2;
    *p++ = ':';
    put2(p, tm.tm_min);
    p += 2;
    *p++ = ':';
    put2(p, tm.tm_sec);
    p += 2;
    *p++ = ' ';
    *p++ = 'G';
    *p++ = 'M';
    *p++ = 'T';
    // 5 + 2 + 1 + 3 + 1 + 4 + 1 + 8 + 4 = 29 characters, filling out exactly.
    return {out, static_cast<std::size_t>(p - out)};
}

std::string_view http_date_now() noexcept {
    // One cache per thread: no lock on the path of every answer.
    struct Cache {
        std::time_t second = -1;
        char text[29] = {};
        // Points into text of the same thread_local object, so it stays valid between calls.
        std::string_view view;
    };
    thread_local Cache cache;
    const std::time_t now = std::time(nullptr);
    if (now != cache.second) {
        cache.view = format_http_date(now, cache.text);
        cache.second = now;
    }
    return cache.view;
}

} // namespace quorix::http
