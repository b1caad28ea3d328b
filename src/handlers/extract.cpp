/*
 * Turns raw path segments and query strings into handler inputs. Each decoder returns either the
 * value or a finished plain-text 400 answer built by `rejection`. `path_text` percent-decodes only
 * when a '%' is present, so a plain segment stays a view into the request, and then checks the
 * result for UTF-8. `path_id` builds on it and parses the decoded text as a signed 64-bit decimal.
 * `role_query` walks the query pair by pair, decoding '+' as a blank, and reads only the "active"
 * pair.
 */
#include "handlers/extract.hpp"

#include <cli_common/ascii.hpp>
#include <cli_common/json/utf8.hpp>

#include "http/decimal.hpp"

namespace quorix::handlers {

namespace {

using cli_common::ascii::hex_value;

// Appends `raw` percent-decoded to `out`; with `plus_is_blank`, '+' becomes ' '
// (form encoding). A '%' without two hex digits after it is kept.
void percent_decode(std::string_view raw, bool plus_is_blank, std::string& out) {
    out.reserve(out.size() + raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // The bound i + 2 < size keeps both hex digits inside `raw`, so a trailing "%4" is copied
        // unchanged; "%41" gives 4 * 16 + 1 = 65, the byte 'A'.
        if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
            // Together with the loop's ++i, this steps past both hex digits that were consumed.
            i += 2;
        } else if (c == '+' && plus_is_blank) {
            out += ' ';
        } else {
            out += c;
        }
    }
}

} // namespace

http::Response rejection(unsigned status, std::string body) {
    http::Response response;
    response.status = status;
    response.headers.add("content-type", "text/plain; charset=utf-8");
    response.body = std::move(body);
    return response;
}

Extracted<DecodedText> path_text(std::string_view raw, std::string_view name) {
    DecodedText decoded(raw);
    // '+' is kept in paths, so a segment without '%' cannot change under decoding, and the
    // borrowed view is used without a copy.
    if (raw.find('%') != std::string_view::npos) {
        std::string owned;
        percent_decode(raw, false, owned);
        decoded = DecodedText(std::move(owned));
    }
    // The check runs on the decoded bytes, so "%FF" decodes to the single byte 0xFF and is
    // rejected here.
    if (!cli_common::json::valid_utf8(decoded.view())) {
        std::string body = "Invalid URL: Invalid UTF-8 in `";
        body += name;
        body += '`';
        return tl::unexpected(rejection(400, std::move(body)));
    }
    return decoded;
}

Extracted<std::int64_t> path_id(std::string_view raw) {
    auto decoded = path_text(raw, "id");
    if (!decoded) {
        return tl::unexpected(std::move(decoded.error()));
    }
    const auto text = decoded->view();
    // Parsing sees the decoded text, so "%31%32" gives 12, and the error body quotes the decoded
    // text.
    if (const auto id = http::parse_decimal<std::int64_t>(text, http::PlusSign::allowed)) {
        return *id;
    }
    std::string body = "Invalid URL: Cannot parse `";
    body += text;
    body += "` to a `i64`";
    return tl::unexpected(rejection(400, std::move(body)));
}

Extracted<RoleQueryParams> role_query(std::string_view query) {
    RoleQueryParams params;
    std::string name_buffer;
    std::string value_buffer;
    // Hands back `raw` itself when nothing would change. Otherwise it decodes into the caller's
    // buffer, so the returned view is valid only until that buffer is reused.
    const auto decode = [](std::string_view raw, std::string& buffer) -> std::string_view {
        if (raw.find_first_of("%+") == std::string_view::npos) {
            return raw;
        }
        buffer.clear();
        percent_decode(raw, true, buffer);
        return buffer;
    };
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto pair = query.substr(0, amp);
        // The last pair has no '&', so the whole rest is consumed and the loop ends. In "a&&b" the
        // empty middle pair is skipped.
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        if (pair.empty()) {
            continue;
        }
        const auto eq = pair.find('=');
        const auto raw_name = pair.substr(0, eq);
        // A pair without '=' gets an empty value, so a bare "active" is rejected as neither true
        // nor false.
        const auto raw_value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        // Bytes that are not UTF-8 would become U+FFFD; such a name or value
        // can never equal "active", "true" or "false", so no replacement is needed.
        if (decode(raw_name, name_buffer) != "active") {
            continue;
        }
        // A set `active` means an earlier pair already supplied it, so a second one is rejected
        // even when it repeats the same value.
        if (params.active) {
            return tl::unexpected(
                rejection(400, "Failed to deserialize query string: duplicate field `active`"));
        }
        const auto value = decode(raw_value, value_buffer);
        if (value == "true") {
            params.active = true;
        } else if (value == "false") {
            params.active = false;
        } else {
            return tl::unexpected(rejection(
                400,
                "Failed to deserialize query string: active: provided string was not `true` or `false`"));
        }
    }
    return params;
}

} // namespace quorix::handlers
