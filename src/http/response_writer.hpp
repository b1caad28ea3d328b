#pragma once
// Our own serializer of response heads: the status line, the application's
// headers, then connection, content-length and date, all names lower case.

#include <string>
#include <string_view>

#include "http/message.hpp"

namespace quorix::http {

// How the answer is framed on this connection.
struct Framing {
    enum class Connection {
        none,       // persistent by default: no header
        close,      // the server closes after this answer
        keep_alive, // an HTTP/1.0 client asked to keep the connection
    };
    bool http10 = false; // the status line echoes the request's version
    Connection connection = Connection::none;
};

// The standard reason phrase, or "" for a code without one.
std::string_view reason_phrase(unsigned status) noexcept;

// 1xx, 204 and 304 answers carry neither content-length nor a body.
bool status_has_body(unsigned status) noexcept;

// Whether an answer's body goes on the wire: not after HEAD, not with a
// status that has none.
inline bool sends_body(const Response& response, bool head_request) noexcept {
    return status_has_body(response.status) && !head_request;
}

// Appends the head of `response` (ending in the empty line) to `out`.
void write_response_head(std::string& out, const Response& response, Framing framing, std::string_view date);

} // namespace quorix::http
