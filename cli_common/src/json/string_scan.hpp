#pragma once
// The bytes of a string that JSON treats specially (the quote, the backslash
// and controls below 0x20): finding them eight bytes at a time, and the
// one-letter escapes that stand for some of them.

#include <array>
#include <cstdint>
#include <cstring>

namespace cli_common::json::detail {

// A backslash and `letter` stand for `byte`.
struct ShortEscape {
    char letter;
    char byte;
};

inline constexpr std::array<ShortEscape, 8> short_escapes = {{
    {'"', '"'},
    {'\\', '\\'},
    {'/', '/'},
    {'b', '\b'},
    {'f', '\f'},
    {'n', '\n'},
    {'r', '\r'},
    {'t', '\t'},
}};

inline constexpr bool is_special(unsigned char byte) noexcept {
    return byte < 0x20 || byte == '"' || byte == '\\';
}

// The first special byte in [p, end), or end. ORs every byte passed over into
// `seen`, so callers learn whether any of them was non-ASCII (bit 7).
inline const char* find_special(const char* p, const char* end, std::uint64_t& seen) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        const std::uint64_t quote = word ^ (ones * '"');
        const std::uint64_t backslash = word ^ (ones * '\\');
        // High bit set in some byte exactly when some byte is zero after the
        // xor, or below 0x20 (borrows only start at such a byte).
        const std::uint64_t stop =
            ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((word - ones * 0x20) & ~word);
        if ((stop & highs) != 0) {
            break;
        }
        seen |= word;
        p += 8;
    }
    while (p != end && !is_special(static_cast<unsigned char>(*p))) {
        seen |= static_cast<unsigned char>(*p);
        ++p;
    }
    return p;
}

} // namespace cli_common::json::detail
