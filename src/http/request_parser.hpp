#pragma once
// The request parser: Beast's HTTP/1 parser keeping only what the application
// needs, with our limits on the target, the number of fields, the whole head
// and the body.
// Internal to the server; one parser per request, its storage per connection.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "http/server_settings.hpp"

namespace quorix::http {

// The parts of a request that outlive the read buffer, reused across the
// requests of a connection so steady-state requests do not allocate.
struct RequestStorage {
    std::string method;
    std::string target;
    std::string content_type;
    bool has_content_type = false;
    bool expect_continue = false;
    std::string body;

    void clear() noexcept {
        method.clear();
        target.clear();
        content_type.clear();
        has_content_type = false;
        expect_continue = false;
        body.clear();
    }
};

class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    // Why parsing stopped, beyond Beast's own errors.
    enum class Stop {
        none,
        target_too_long, // 414
        too_many_fields, // 431
        unknown_length,  // 400: a complete head whose body cannot be delimited
        body_too_large,  // the application decides; then close
    };

    RequestParser(RequestStorage& storage, const ServerSettings& settings);

    // Gives the parser buffered bytes; returns how many it took. Beast's
    // header limit bounds the part of the head that it has not taken yet, so
    // while the head is incomplete the limit is lowered by what was taken:
    // the request line and the fields together must fit the head limit,
    // however the head is split across reads.
    //
    // A head refused is refused for the same fault however it arrives: once
    // Beast has stopped inside an incomplete line it parses nothing more
    // until the head's end is there, so a head that arrived in pieces and
    // passed the limit is judged again from its first bytes as a whole (a
    // malformed line or one field too many in them come before its size).
    std::size_t feed(boost::asio::const_buffer bytes, boost::beast::error_code& ec);

    [[nodiscard]] Stop stop_reason() const noexcept { return stop_; }
    // 10 or 11, once the request line is parsed.
    [[nodiscard]] int http_version() const noexcept { return version_; }

private:
    using string_view = boost::beast::string_view;
    using error_code = boost::beast::error_code;
    using field = boost::beast::http::field;
    using verb = boost::beast::http::verb;

    void on_request_impl(verb method, string_view method_text, string_view target, int version,
                         error_code& ec) override;
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(field name, string_view name_text, string_view value, error_code& ec) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code& ec) override;
    std::size_t on_body_impl(string_view body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
    void on_finish_impl(error_code&) override {}

    void stop(Stop reason, error_code& ec);
    // The fault that the first head_limit bytes of the head, parsed at once,
    // show; `rest` follows the bytes taken so far.
    void judge_as_whole(boost::asio::const_buffer rest, error_code& ec);
    // Sets Beast's header limit to what is left of the head limit once
    // `taken` bytes of the head are parsed.
    void limit_head(std::size_t taken);

    RequestStorage& storage_;
    const ServerSettings& settings_;
    Stop stop_ = Stop::none;
    int version_ = 11;
    std::size_t fields_ = 0;
    std::uint64_t chunked_total_ = 0;
    std::size_t head_taken_ = 0;
    std::string head_seen_; // the head's bytes taken, once it arrives in pieces
    bool head_split_ = false;
    bool transfer_encoding_ = false;
};

// Stores `target` in `out`, reducing an absolute-form target
// ("http://host/path?q") to its origin form ("/path?q").
void assign_origin_form(std::string& out, std::string_view target);

// Checks the bytes of an origin-form target (or "*") and drops a fragment.
// False when a byte must have been percent-encoded (the request gets 400).
bool clean_target(std::string& target);

} // namespace quorix::http
