#pragma once
// The requests coming in on a connection: the bytes received and not yet
// parsed, the parser of the current request and what it keeps of it. It says
// what the bytes amount to (a complete head, a refused one, a body still to
// come); the connection does the reading and the waiting. Internal to the
// server.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "http/message.hpp"
#include "http/request_parser.hpp"
#include "http/server_settings.hpp"

namespace quorix::http {

class Incoming {
public:
    explicit Incoming(const ServerSettings& settings);

    // Forgets the request served and begins the next with what is buffered.
    void next_request();

    // Room for the next read (none once the head limit is reached), and the
    // bytes it brought.
    [[nodiscard]] boost::asio::mutable_buffer prepare();
    void commit(std::size_t bytes) noexcept {
        buffer_.commit(bytes);
        fresh_ = true;
    }
    // Room for bytes read only to be dropped (while the connection lingers).
    [[nodiscard]] boost::asio::mutable_buffer scratch();

    // Where the head stands after what has arrived. Blank lines before a
    // request line are dropped; on a new connection (`first`) the HTTP/2
    // preface is recognised.
    enum class Head { incomplete, complete, refused, http2_preface };
    [[nodiscard]] Head parse_head(bool first);
    // The answer to a refused head: 414 for a long target, 431 for too many
    // fields or too long a head, 400 for anything else; and why.
    struct Refusal {
        unsigned status;
        std::string_view reason; // empty: the parser's own message (parse_error)
    };
    [[nodiscard]] Refusal head_refusal() const;

    // With the head complete: whether the body is too large to read at all.
    [[nodiscard]] bool body_exceeds_limit() const;
    // Whether an HTTP/1.1 client asked for `100 Continue` and holds back a
    // body that is still to come and not already too large to read.
    [[nodiscard]] bool awaits_continue() const;
    // Where the body stands after what has arrived; once it passes the limit
    // it is complete as far as reading goes, and too large.
    enum class Body { incomplete, complete, malformed };
    [[nodiscard]] Body parse_body();
    [[nodiscard]] bool too_large() const noexcept { return too_large_; }
    void refuse_body() noexcept { too_large_ = true; }

    // The request for the application; without `body_read` its body is empty.
    [[nodiscard]] Request request(bool body_read) const;
    // Whether the connection may serve another request after this one.
    [[nodiscard]] bool keep_alive(bool body_read) const;
    [[nodiscard]] bool http10() const { return parser_->http_version() == 10; }
    [[nodiscard]] bool is_head_method() const { return storage_.method == "HEAD"; }
    [[nodiscard]] bool body_done() const { return parser_->is_done(); }

    // For reports: the request line's method and target once the head is
    // complete (else empty), whether nothing of a request has come, and the
    // parser's last error.
    [[nodiscard]] std::string_view method() const;
    [[nodiscard]] std::string_view target() const;
    [[nodiscard]] bool idle() const { return !parser_->got_some() && buffer_.size() == 0; }
    // Whether bytes received are still to be parsed (a pipelined request).
    [[nodiscard]] bool has_unparsed() const { return buffer_.size() != 0; }
    [[nodiscard]] const boost::beast::error_code& parse_error() const noexcept { return parsed_; }

    // A rare large request must not pin its memory for the connection's life.
    void release_if_larger_than(std::size_t bytes);

private:
    static constexpr std::string_view http2_preface = "PRI * HTTP/2.0";
    static constexpr std::size_t read_chunk = std::size_t{16} * 1024;

    [[nodiscard]] std::string_view buffered() const {
        const auto data = buffer_.data();
        return {static_cast<const char*>(data.data()), data.size()};
    }
    void drop_blank_lines();
    [[nodiscard]] bool undecided(bool first) const;
    void feed() {
        parsed_ = {};
        fresh_ = false;
        buffer_.consume(parser_->feed(buffer_.data(), parsed_));
    }

    const ServerSettings& settings_;
    boost::beast::flat_buffer buffer_;
    RequestStorage storage_;
    std::optional<RequestParser> parser_;
    boost::beast::error_code parsed_; // the parser's last result
    bool fresh_ = false;              // bytes arrived since the parser last asked for more
    bool too_large_ = false;
};

// What every request goes through is defined here rather than in
// incoming.cpp: a call into another translation unit costs more than most of
// these bodies.

inline void Incoming::next_request() {
    storage_.clear();
    parser_.emplace(storage_, settings_);
    parsed_ = {};
    fresh_ = false;
    too_large_ = false;
}

inline boost::asio::mutable_buffer Incoming::prepare() {
    const std::size_t room = buffer_.max_size() - buffer_.size();
    return room == 0 ? boost::asio::mutable_buffer() : buffer_.prepare(std::min(room, read_chunk));
}

inline Incoming::Head Incoming::parse_head(bool first) {
    if (!parser_->got_some()) {
        drop_blank_lines();
        if (first && buffered().starts_with(http2_preface)) {
            return Head::http2_preface;
        }
    }
    if (buffer_.size() == 0 || undecided(first)) {
        return Head::incomplete;
    }
    feed();
    // A head whose body cannot be delimited (a transfer coding other than a
    // final chunked) is refused instead.
    if (parser_->is_header_done() && parser_->stop_reason() != RequestParser::Stop::unknown_length) {
        return Head::complete;
    }
    return parsed_ == boost::beast::http::error::need_more ? Head::incomplete : Head::refused;
}

// Empty lines before a request line are tolerated.
inline void Incoming::drop_blank_lines() {
    const auto data = buffered();
    std::size_t skip = 0;
    while (skip < data.size()) {
        if (data[skip] == '\n') {
            skip += 1;
        } else if (data.substr(skip, 2) == "\r\n") {
            skip += 2;
        } else {
            break;
        }
    }
    buffer_.consume(skip);
}

// Before a request line, bytes that may still become an empty line (a lone
// CR) or, on a new connection, the HTTP/2 preface: the next bytes decide.
inline bool Incoming::undecided(bool first) const {
    if (parser_->got_some()) {
        return false;
    }
    const auto data = buffered();
    return data == "\r" || (first && data.size() < http2_preface.size() && http2_preface.starts_with(data));
}

inline bool Incoming::body_exceeds_limit() const {
    const auto length = parser_->content_length();
    return parser_->stop_reason() == RequestParser::Stop::body_too_large ||
           (length && *length > settings_.body_limit);
}

inline bool Incoming::awaits_continue() const {
    return storage_.expect_continue && parser_->http_version() == 11 && !parser_->is_done() &&
           !body_exceeds_limit();
}

inline Request Incoming::request(bool body_read) const {
    Request request;
    request.method = storage_.method;
    request.target = storage_.target;
    if (storage_.has_content_type) {
        request.content_type = storage_.content_type;
    }
    request.body_too_large = too_large_;
    if (body_read && !too_large_) {
        request.body = storage_.body;
    }
    return request;
}

// Without its body read, what follows on the connection is not a request.
inline bool Incoming::keep_alive(bool body_read) const {
    return body_read && parser_->keep_alive() && !too_large_;
}

inline void Incoming::release_if_larger_than(std::size_t bytes) {
    if (storage_.body.capacity() > bytes) {
        std::string().swap(storage_.body);
    }
    if (buffer_.size() == 0 && buffer_.capacity() > bytes) {
        buffer_.shrink_to_fit();
    }
}

} // namespace quorix::http
