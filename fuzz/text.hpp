#pragma once
// Helpers of the fuzz targets' properties: positions in a text and UTF-8.

#include <cstddef>
#include <optional>
#include <string_view>

namespace fuzz {

// The byte offset of line L (from 1), column C (bytes into that line), when
// that position lies inside `text` (a line's end included); else nullopt.
inline std::optional<std::size_t> offset_of(std::string_view text, std::size_t line, std::size_t column) {
    if (line == 0) {
        return std::nullopt;
    }
    std::size_t line_start = 0;
    for (std::size_t l = 1; l < line; ++l) {
        const auto newline = text.find('\n', line_start);
        if (newline == std::string_view::npos) {
            return std::nullopt;
        }
        line_start = newline + 1;
    }
    const auto line_end = text.find('\n', line_start);
    const auto length = (line_end == std::string_view::npos ? text.size() : line_end) - line_start;
    if (column > length) {
        return std::nullopt;
    }
    return line_start + column;
}

// Well-formed UTF-8: shortest forms only, no surrogates, at most U+10FFFF.
inline bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto lead = static_cast<unsigned char>(s[i]);
        std::size_t length = 0;
        unsigned cp = 0;
        unsigned min = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if ((lead & 0xE0) == 0xC0) {
            length = 2, cp = lead & 0x1Fu, min = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, cp = lead & 0x0Fu, min = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, cp = lead & 0x07u, min = 0x10000;
        } else {
            return false;
        }
        if (i + length > s.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (c & 0x3Fu);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

} // namespace fuzz
