/*
 * Turns the bytes received on a connection into requests: the head is parsed from the buffer,
 * refusals are mapped to statuses, and the body is fed to the parser until it completes, fails or
 * passes the limit.
 */
#include "http/incoming.hpp"

namespace quorix::http {

namespace beast_http = boost::beast::http;

// The buffer's maximum is the larger of the head limit and one read chunk, so prepare has no room
// once that many bytes are unparsed.
Incoming::Incoming(const ServerSettings& settings)
    : settings_(settings), buffer_(std::max<std::size_t>(settings.head_limit, read_chunk)) {}

boost::asio::mutable_buffer Incoming::scratch() {
    // Dropping what is buffered first keeps the discarded reads from ever growing the buffer.
    buffer_.clear();
    return buffer_.prepare(read_chunk);
}

Incoming::Refusal Incoming::head_refusal() const {
    switch (parser_->stop_reason()) {
    case RequestParser::Stop::target_too_long:
        return {414, "target too long"};
    case RequestParser::Stop::too_many_fields:
        return {431, "too many header fields"};
    case RequestParser::Stop::unknown_length:
        return {400, "body length unknown"};
    default:
        return parsed_ == beast_http::error::header_limit ? Refusal{431, "head too large"} : Refusal{400, {}};
    }
}

Incoming::Body Incoming::parse_body() {
    for (;;) {
        // Past the limit, reading stops and the body counts as complete, so that an answer can
        // still be sent.
        if (parser_->stop_reason() == RequestParser::Stop::body_too_large) {
            too_large_ = true;
            return Body::complete;
        }
        if (parsed_ && parsed_ != beast_http::error::need_more) {
            return Body::malformed;
        }
        if (parser_->is_done()) {
            return Body::complete;
        }
        // The parser asked for more than what is buffered: only new bytes help.
        if (buffer_.size() == 0 || (parsed_ && !fresh_)) {
            return Body::incomplete;
        }
        feed();
    }
}

std::string_view Incoming::method() const {
    return parser_->is_header_done() ? std::string_view(storage_.method) : std::string_view();
}

std::string_view Incoming::target() const {
    return parser_->is_header_done() ? std::string_view(storage_.target) : std::string_view();
}

} // namespace quorix::http
