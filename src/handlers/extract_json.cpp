// The content type of a JSON body, checked before the body is read.

#include "handlers/extract.hpp"

#include <cli_common/ascii.hpp>

namespace quorix::handlers {

namespace {

using cli_common::ascii::equal_ignoring_case;
using namespace std::string_view_literals;

// RFC 7230 tchar.
bool is_token_char(char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return "!#$%&'*+-.^_`|~"sv.find(c) != std::string_view::npos;
}

// Consumes one or more token characters from the front of `rest`.
bool take_token(std::string_view& rest, std::string_view& token) noexcept {
    std::size_t n = 0;
    while (n < rest.size() && is_token_char(rest[n])) {
        ++n;
    }
    token = rest.substr(0, n);
    rest.remove_prefix(n);
    // Returns false for an empty token and leaves `rest` untouched, so "/json" or "application/"
    // fails in the caller.
    return n > 0;
}

void skip_blanks(std::string_view& rest) noexcept {
    while (!rest.empty() && rest.front() == ' ') {
        rest.remove_prefix(1);
    }
}

// Parameters after the subtype: ";" [blanks] name "=" (token | quoted string),
// repeated; a ";" with nothing after it is accepted.
bool valid_parameters(std::string_view rest) noexcept {
    while (!rest.empty()) {
        if (rest.front() != ';') {
            return false;
        }
        rest.remove_prefix(1);
        // Only spaces count as blanks here, not tabs; a tab after ';' makes the name token empty
        // and fails the parse.
        skip_blanks(rest);
        // This accepts a trailing ";" or "; " with nothing after it, e.g. "application/json; ".
        if (rest.empty()) {
            return true;
        }
        std::string_view name;
        // No blanks are allowed around '=', so "charset = utf-8" is rejected.
        if (!take_token(rest, name) || rest.empty() || rest.front() != '=') {
            return false;
        }
        rest.remove_prefix(1);
        if (!rest.empty() && rest.front() == '"') {
            // A quoted value runs to the next '"'; the text between the quotes is not examined.
            const auto close = rest.find('"', 1);
            if (close == std::string_view::npos) {
                return false;
            }
            rest.remove_prefix(close + 1);
            // Blanks are skipped after a quoted value but not after a token value, so
            // "charset=utf-8 ;x=y" fails, because ' ' is not ';'.
            skip_blanks(rest);
        } else {
            std::string_view value;
            if (!take_token(rest, value)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

bool is_json_content_type(std::optional<std::string_view> value) noexcept {
    if (!value) {
        return false;
    }
    for (const char c : *value) {
        const auto byte = static_cast<unsigned char>(c);
        // Any byte outside visible ASCII and tab, such as a UTF-8 lead byte, rejects the whole
        // value before parsing starts.
        if (!(byte == '\t' || (byte >= 0x20 && byte <= 0x7E))) {
            return false;
        }
    }
    std::string_view rest = *value;
    std::string_view type;
    std::string_view subtype;
    // No blanks are allowed around '/', so "application / json" is not JSON.
    if (!take_token(rest, type) || rest.empty() || rest.front() != '/') {
        return false;
    }
    rest.remove_prefix(1);
    if (!take_token(rest, subtype) || !valid_parameters(rest)) {
        return false;
    }
    constexpr auto suffix = "+json"sv;
    // The type must be "application", so "text/json" fails. The length test stops a subtype of
    // exactly "+json" from passing, while "ld+json" passes.
    return equal_ignoring_case(type, "application") &&
           (equal_ignoring_case(subtype, "json") ||
            (subtype.size() > suffix.size() &&
             equal_ignoring_case(subtype.substr(subtype.size() - suffix.size()), suffix)));
}

std::optional<http::Response> reject_content_type(const http::Request& request) {
    if (!is_json_content_type(request.content_type)) {
        return rejection(415, "Expected request with `Content-Type: application/json`");
    }
    return std::nullopt;
}

} // namespace quorix::handlers
