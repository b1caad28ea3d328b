/*
 * Serializes the head of an HTTP/1 response into a caller's string: the status line with its
 * reason phrase, the application's headers as given, then connection, content-length and date,
 * ending in the empty line. status_has_body decides whether content-length is written, and
 * sends_body in the header uses the same rule for the body itself.
 */
#include "http/response_writer.hpp"

#include <charconv>

namespace quorix::http {

// Returns views of string literals, so a result stays valid after the call; an unlisted code gives
// "", so a 299 answer's status line reads "HTTP/1.1 299 " with its trailing space.
std::string_view reason_phrase(unsigned status) noexcept {
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 417:
        return "Expectation Failed";
    case 422:
        return "Unprocessable Entity";
    case 426:
        return "Upgrade Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "";
    }
}

// Every code below 200 counts as bodiless, as do 204 and 304; for example 199 gives false, while
// 200 and 205 give true.
bool status_has_body(unsigned status) noexcept {
    return status >= 200 && status != 204 && status != 304;
}

namespace {

void append_number(std::string& out, std::size_t value) {
    // Twenty-four characters hold the 20 decimal digits of the largest 64-bit value, so to_chars
    // has room and result.ptr marks the end of the digits.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
}

} // namespace

void write_response_head(std::string& out, const Response& response, Framing framing, std::string_view date) {
    out += framing.http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    append_number(out, response.status);
    out += ' ';
    out += reason_phrase(response.status);
    out += "\r\n";
    for (const auto& header : response.headers) {
        append_field(out, header.name, header.value);
    }
    switch (framing.connection) {
    case Framing::Connection::close:
        out += "connection: close\r\n";
        break;
    case Framing::Connection::keep_alive:
        out += "connection: keep-alive\r\n";
        break;
    case Framing::Connection::none:
        break;
    }
    // A set content_length wins over body.size(): the router sets it for HEAD before clearing the
    // body, so a HEAD for a 512-byte GET answer still gets "content-length: 512".
    if (status_has_body(response.status)) {
        out += "content-length: ";
        append_number(out, response.content_length.value_or(response.body.size()));
        out += "\r\n";
    }
    append_field(out, "date", date);
    // The empty line after date ends the head.
    out += "\r\n";
}

} // namespace quorix::http
