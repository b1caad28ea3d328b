#include "http/request_parser.hpp"

#include <algorithm>

#include <boost/beast/http/error.hpp>

#include <cli_common/ascii.hpp>

namespace quorix::http {

namespace beast_http = boost::beast::http;

RequestParser::RequestParser(RequestStorage& storage, const ServerSettings& settings)
    : storage_(storage), settings_(settings) {
    // Beast reports a head that does not end within this many bytes.
    header_limit(static_cast<std::uint32_t>(settings.head_limit));
    // The body limit is ours: the application sees a too-large body rather
    // than the parser failing.
    body_limit(boost::none);
    eager(true);
}

std::size_t RequestParser::feed(boost::asio::const_buffer bytes, error_code& ec) {
    const std::size_t used = put(bytes, ec);
    if (is_header_done()) {
        return used;
    }
    if (ec == beast_http::error::header_limit && head_split_) {
        judge_as_whole(bytes, ec);
        return used;
    }
    if (ec == beast_http::error::need_more) {
        // Rare: most heads arrive whole, and are never copied.
        head_split_ = true;
        head_seen_.append(static_cast<const char*>(bytes.data()), used);
    }
    head_taken_ += used;
    limit_head(head_taken_);
    return used;
}

void RequestParser::judge_as_whole(boost::asio::const_buffer rest, error_code& ec) {
    std::string head = std::move(head_seen_);
    head.append(static_cast<const char*>(rest.data()),
                std::min(rest.size(), settings_.head_limit - std::min(head.size(), settings_.head_limit)));
    RequestStorage storage;
    RequestParser whole(storage, settings_);
    error_code whole_ec;
    whole.feed(boost::asio::const_buffer(head.data(), head.size()), whole_ec);
    if (whole_ec != beast_http::error::need_more) {
        ec = whole_ec;
        stop_ = whole.stop_;
    }
}

void RequestParser::limit_head(std::size_t taken) {
    const std::size_t left = settings_.head_limit - std::min(taken, settings_.head_limit);
    header_limit(static_cast<std::uint32_t>(left));
}

void RequestParser::stop(Stop reason, error_code& ec) {
    stop_ = reason;
    // Any error ends the parse; the stop reason says what it means.
    ec = beast_http::error::bad_value;
}

void RequestParser::on_request_impl(verb, string_view method_text, string_view target, int version,
                                    error_code& ec) {
    if (target.size() > settings_.max_target_length) {
        stop(Stop::target_too_long, ec);
        return;
    }
    // Beast goes on to the fields in the same call, bounded by its header
    // limit: take the request line (method SP target SP HTTP/1.x CRLF) off it.
    constexpr std::size_t after_target = 11;
    limit_head(head_taken_ + static_cast<std::size_t>(target.data() - method_text.data()) + target.size() +
               after_target);
    version_ = version;
    storage_.method.assign(method_text.data(), method_text.size());
    assign_origin_form(storage_.target, std::string_view(target.data(), target.size()));
    if (!clean_target(storage_.target)) {
        ec = beast_http::error::bad_target;
    }
}

void RequestParser::on_field_impl(field name, string_view, string_view value, error_code& ec) {
    if (is_header_done()) {
        return; // trailer fields of a chunked body: not used
    }
    if (++fields_ > settings_.max_header_fields) {
        stop(Stop::too_many_fields, ec);
        return;
    }
    if (name == field::content_type && !storage_.has_content_type) {
        storage_.has_content_type = true;
        storage_.content_type.assign(value.data(), value.size());
    } else if (name == field::transfer_encoding) {
        // HTTP/1.0 has no transfer codings; a body must not be guessed at.
        if (version_ == 10) {
            ec = beast_http::error::bad_transfer_encoding;
        }
        transfer_encoding_ = true;
    } else if (name == field::expect) {
        storage_.expect_continue = cli_common::ascii::equal_ignoring_case(
            std::string_view(value.data(), value.size()), "100-continue");
    }
}

void RequestParser::on_header_impl(error_code& ec) {
    // A transfer coding other than a final "chunked" leaves the body length
    // unknown: the request cannot be read safely.
    if (transfer_encoding_ && !chunked()) {
        stop(Stop::unknown_length, ec);
    }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code& ec) {
    if (content_length) {
        if (*content_length > settings_.body_limit) {
            stop(Stop::body_too_large, ec);
            return;
        }
        storage_.body.reserve(static_cast<std::size_t>(*content_length));
    }
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
    storage_.body.append(body.data(), body.size());
    return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) {
    chunked_total_ += size;
    if (chunked_total_ > settings_.body_limit) {
        stop(Stop::body_too_large, ec);
    }
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
    storage_.body.append(body.data(), body.size());
    return body.size();
}

namespace {

// Bytes allowed unencoded in a path: RFC 3986 pchar and "/", plus '"', '{'
// and '}', which clients send in practice.
bool path_byte(unsigned char b) noexcept {
    return b == 0x21 || (b >= 0x24 && b <= 0x3B) || b == 0x3D || (b >= 0x40 && b <= 0x5F) ||
           (b >= 0x61 && b <= 0x7A) || b == 0x7C || b == 0x7E || b == '"' || b == '{' || b == '}';
}

// Bytes allowed unencoded in a query.
bool query_byte(unsigned char b) noexcept {
    return b == 0x21 || (b >= 0x24 && b <= 0x3B) || b == 0x3D || (b >= 0x3F && b <= 0x7E);
}

} // namespace

bool clean_target(std::string& target) {
    if (target == "*") {
        return true;
    }
    bool in_query = false;
    for (std::size_t i = 0; i < target.size(); ++i) {
        const auto b = static_cast<unsigned char>(target[i]);
        if (b == '#') {
            target.resize(i); // a fragment is not part of the request
            return true;
        }
        if (!in_query && b == '?') {
            in_query = true;
        } else if (!(in_query ? query_byte(b) : path_byte(b))) {
            return false;
        }
    }
    return true;
}

void assign_origin_form(std::string& out, std::string_view target) {
    out.clear();
    if (target.empty() || target.front() == '/' || target == "*") {
        out.append(target);
        return;
    }
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then "://"
    const auto scheme_end = target.find("://");
    bool absolute = scheme_end != std::string_view::npos && scheme_end > 0;
    for (std::size_t i = 0; absolute && i < scheme_end; ++i) {
        const char c = target[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        absolute = alpha || (i > 0 && other);
    }
    if (!absolute) {
        out.append(target);
        return;
    }
    const auto rest = target.substr(scheme_end + 3);
    const auto path = rest.find_first_of("/?");
    if (path == std::string_view::npos) {
        out += '/';
        return;
    }
    if (rest[path] == '?') {
        out += '/'; // an empty path is "/", the query follows
    }
    out.append(rest.substr(path));
}

} // namespace quorix::http
