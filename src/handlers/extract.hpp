#pragma once
// Decoding of the request inputs that handlers take: path parameters, the
// query string and JSON bodies. Each decoder yields the value or the complete
// rejection answer (status, text/plain body) that ends the request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include <cli_common/json/error.hpp>

#include "http/message.hpp"

namespace quorix::handlers {

// The value of an input, or the answer that rejects the request.
template <typename T> using Extracted = tl::expected<T, http::Response>;

// A rejection: `status` with a plain-text body and no line end.
[[nodiscard]] http::Response rejection(unsigned status, std::string body);

// A path parameter after percent-decoding. It refers to the raw segment when
// nothing needed decoding, so the common case does not allocate.
class DecodedText {
public:
    explicit DecodedText(std::string_view borrowed) noexcept : borrowed_(borrowed) {}
    explicit DecodedText(std::string owned) noexcept : owned_(std::move(owned)), is_owned_(true) {}
    [[nodiscard]] std::string_view view() const noexcept { return is_owned_ ? owned_ : borrowed_; }

private:
    std::string_view borrowed_;
    std::string owned_;
    bool is_owned_ = false;
};

// Percent-decodes a raw path segment ("%XX" becomes a byte, any other '%'
// and '+' stay as they are) and checks that the result is UTF-8; else 400
// "Invalid URL: Invalid UTF-8 in `<name>`".
[[nodiscard]] Extracted<DecodedText> path_text(std::string_view raw, std::string_view name);

// The `id` parameter: an optional sign, then decimal digits only, within the
// signed 64-bit range; else 400 "Invalid URL: Cannot parse `<decoded>` to a `i64`".
[[nodiscard]] Extracted<std::int64_t> path_id(std::string_view raw);

// The query string of the list endpoints.
struct RoleQueryParams {
    std::optional<bool> active; // absent: no filter
};

// Reads the query as application/x-www-form-urlencoded, pair by pair. Only a
// pair named exactly "active" counts; its value must be "true" or "false" and
// it may come once. Else 400 "Failed to deserialize query string: <detail>".
[[nodiscard]] Extracted<RoleQueryParams> role_query(std::string_view query);

// Whether a content-type value names JSON: application/json or
// application/<something>+json, any ASCII case, parameters allowed.
[[nodiscard]] bool is_json_content_type(std::optional<std::string_view> value) noexcept;

// The content type of a JSON body, examined from the head before the body is
// read: 415 unless it names JSON.
[[nodiscard]] std::optional<http::Response> reject_content_type(const http::Request& request);

// The answer to a body that does not decode: 400 for malformed JSON, 422 for
// JSON that does not fit the record.
inline http::Response reject_json_error(const cli_common::json::Error& error) {
    if (error.is_data()) {
        return rejection(422, "Failed to deserialize the JSON body into the target type: " + error.detail());
    }
    return rejection(400, "Failed to parse the request body as JSON: " + error.detail());
}

// The body of a record with a static `from_json(document)`, once its content
// type has passed (reject_content_type): 413 when it was too large to read,
// else decoded in one pass.
template <typename Record> [[nodiscard]] Extracted<Record> json_body(const http::Request& request) {
    if (request.body_too_large) {
        return tl::unexpected(rejection(413, "Failed to buffer the request body: length limit exceeded"));
    }
    auto decoded = Record::from_json(request.body);
    if (!decoded) {
        return tl::unexpected(reject_json_error(decoded.error()));
    }
    return std::move(*decoded);
}

} // namespace quorix::handlers
