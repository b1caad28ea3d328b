#pragma once
// An answer far larger than the socket buffers, for in-process tests of the
// writing side: as one text, and as the same bytes appended in chunks.

#include <string>
#include <string_view>

#include "http/body.hpp"

namespace quorix::http {

// Every byte depends on its position, so a byte out of place shows.
inline const std::string& large_body() {
    static const std::string body = [] {
        std::string out(4 << 20, ' ');
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<char>('a' + (i + i / 4093) % 26);
        }
        return out;
    }();
    return body;
}

// The same bytes appended in pieces whose ends fall anywhere in a chunk, on
// into the large chunks.
inline Body appended(std::string_view text) {
    Body body;
    for (std::size_t at = 0; at < text.size(); at += 4093) {
        body.append(text.substr(at, 4093));
    }
    return body;
}

} // namespace quorix::http
