/*
 * Formats a UTC timestamp with microseconds. The calendar part is recomputed through gmtime_r only
 * when the second changes for the calling thread; a fresh six-digit fraction is appended on each
 * call.
 */
#include "log/timestamp.hpp"

#include <array>
#include <cstdint>
#include <ctime>

namespace quorix::log {
namespace {

// Writes exactly count digits from right to left, padding with zeros; value must not be negative.
void put_digits(char* out, std::int64_t value, int count) noexcept {
    for (int i = count - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

} // namespace

void append_timestamp(std::string& out, std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<microseconds>(time.time_since_epoch());
    auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
    // duration_cast truncates toward zero, so before 1970 a time of -1.5 s gives -1 s. Stepping
    // back to -2 s keeps the fraction at a nonnegative 500000.
    if (seconds > since_epoch) {
        seconds -= std::chrono::seconds(1); // before 1970: round down
    }
    // "YYYY-MM-DDTHH:MM:SS" of the current second, per thread.
    struct Cache {
        // INT64_MIN cannot be a second derived from a microsecond count, so the first call in each
        // thread always formats.
        std::int64_t second = INT64_MIN;
        std::array<char, 19> text{};
    };
    thread_local Cache cache;
    if (seconds.count() != cache.second) {
        const auto t = static_cast<std::time_t>(seconds.count());
        std::tm tm{};
        gmtime_r(&t, &tm);
        char* p = cache.text.data();
        put_digits(p, tm.tm_year + 1900, 4);
        p[4] = '-';
        put_digits(p + 5, tm.tm_mon + 1, 2);
        p[7] = '-';
        put_digits(p + 8, tm.tm_mday, 2);
        p[10] = 'T';
        put_digits(p + 11, tm.tm_hour, 2);
        p[13] = ':';
        put_digits(p + 14, tm.tm_min, 2);
        p[16] = ':';
        put_digits(p + 17, tm.tm_sec, 2);
        cache.second = seconds.count();
    }
    std::array<char, 8> fraction{'.'};
    put_digits(fraction.data() + 1, (since_epoch - seconds).count(), 6);
    fraction[7] = 'Z';
    out.append(cache.text.data(), cache.text.size());
    out.append(fraction.data(), fraction.size());
}

} // namespace quorix::log
