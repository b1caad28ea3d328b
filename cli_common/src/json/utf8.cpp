#include "cli_common/json/utf8.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cli_common::json {
namespace {

// What a byte means at the start of a sequence: the sequence's length (0 for
// a byte that starts none) and the range of its second byte, which refuses
// overlong forms, surrogates and code points above U+10FFFF.
struct Lead {
    unsigned char length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
};

constexpr std::array<Lead, 256> leads = [] {
    std::array<Lead, 256> table{};
    for (std::size_t byte = 0; byte < 0x80; ++byte) {
        table[byte].length = 1;
    }
    for (std::size_t byte = 0xC2; byte <= 0xF4; ++byte) {
        table[byte].length = byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    }
    table[0xE0].low = 0xA0;
    table[0xED].high = 0x9F;
    table[0xF0].low = 0x90;
    table[0xF4].high = 0x8F;
    return table;
}();

// The length of the well-formed sequence at `p`, of which `available` bytes
// (at least one) may be read, or 0.
std::size_t sequence_length(const unsigned char* p, std::size_t available) noexcept {
    const Lead lead = leads[p[0]];
    if (lead.length <= 1) {
        return lead.length;
    }
    if (available < lead.length || p[1] < lead.low || p[1] > lead.high) {
        return 0;
    }
    for (std::size_t i = 2; i < lead.length; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) {
            return 0;
        }
    }
    return lead.length;
}

} // namespace

bool valid_utf8(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p != end) {
        // ASCII runs, eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if ((word & 0x8080808080808080ULL) != 0) {
                break;
            }
            p += 8;
        }
        if (p == end) {
            break;
        }
        const std::size_t length = sequence_length(p, static_cast<std::size_t>(end - p));
        if (length == 0) {
            return false;
        }
        p += length;
    }
    return true;
}

std::size_t utf8_character_length(std::string_view text) noexcept {
    if (text.empty()) {
        return 0;
    }
    return sequence_length(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

} // namespace cli_common::json
