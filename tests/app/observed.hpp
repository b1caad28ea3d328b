/*
 * Observed flattens an http::Response into its status, its header pairs in order, its body text
 * and its optional content length, and the defaulted equality compares all four. One EXPECT_EQ
 * therefore checks an entire answer, and a change in header order alone fails it. observe does the
 * conversion, and PrintTo lets gtest show a mismatch with the body cut to 300 characters. The
 * header constants and the regular and preflight builders give the cross-origin headers in the
 * order the tests expect them to follow a response's own headers.
 */
#pragma once
// A response as plain comparable values, so a table of cases states the whole
// expected answer (status, every header in order, body, dropped length).

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "http/message.hpp"

namespace quorix::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Observed {
    unsigned status = 0;
    HeaderList headers;
    std::string body;
    std::optional<std::size_t> content_length;

    friend bool operator==(const Observed&, const Observed&) = default;
};

inline Observed observe(const http::Response& response) {
    Observed out{response.status, {}, response.body.text(), response.content_length};
    for (const auto& header : response.headers) {
        out.headers.emplace_back(header.name, header.value);
    }
    return out;
}

// gtest finds this overload by argument-dependent lookup because it sits in the same namespace as
// Observed; without it a failed comparison would print raw bytes.
inline void PrintTo(const Observed& o, std::ostream* os) {
    *os << "\n  status " << o.status << "\n";
    for (const auto& [name, value] : o.headers) {
        *os << "  " << name << ": " << value << "\n";
    }
    *os << "  body (" << o.body.size() << ") " << o.body.substr(0, 300) << "\n";
    if (o.content_length) {
        *os << "  content_length " << *o.content_length << "\n";
    }
}

inline const std::pair<std::string, std::string> allow_origin{"access-control-allow-origin", "*"};
inline const std::pair<std::string, std::string> vary{
    "vary", "origin, access-control-request-method, access-control-request-headers"};
inline const std::pair<std::string, std::string> expose{"access-control-expose-headers", "*"};
inline const std::pair<std::string, std::string> json_type{"content-type", "application/json"};
inline const std::pair<std::string, std::string> text_type{"content-type", "text/plain; charset=utf-8"};

// Headers of a regular answer: its own fields, then the cross-origin ones.
inline HeaderList regular(HeaderList own = {}) {
    own.push_back(allow_origin);
    own.push_back(vary);
    own.push_back(expose);
    return own;
}

// A preflight lists its optional allow header first, then origin and vary, then the wildcard
// method and header grants; unlike regular, it has no expose header.
inline HeaderList preflight(std::optional<std::string> allow) {
    HeaderList out;
    if (allow) {
        out.emplace_back("allow", *allow);
    }
    out.push_back(allow_origin);
    out.push_back(vary);
    out.emplace_back("access-control-allow-methods", "*");
    out.emplace_back("access-control-allow-headers", "*");
    return out;
}

} // namespace quorix::testing
