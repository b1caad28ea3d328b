#include "db/pg_url.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

namespace quorix::db {

void Redactor::add(std::string secret) {
    if (secret.empty() || std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) {
        return;
    }
    secrets_.push_back(std::move(secret));
    // The longest first, so that a secret holding another is masked whole.
    std::sort(secrets_.begin(), secrets_.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string Redactor::apply(std::string_view text) const {
    std::string out(text);
    for (const std::string& secret : secrets_) {
        for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at + mask.size())) {
            out.replace(at, secret.size(), mask);
        }
    }
    return out;
}

namespace {

bool is_uri(std::string_view url) {
    return url.starts_with("postgresql://") || url.starts_with("postgres://");
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Percent-decoding as libpq reads the parts of a URI; a malformed escape is
// kept as it is (libpq refuses the text then, and names it).
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// A whole number in [min, max], digits only.
std::optional<std::int64_t> whole_number(std::string_view text, std::int64_t min, std::int64_t max) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text.front() == '-' || error != std::errc() || end != text.data() + text.size() ||
        value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

constexpr std::int64_t max_pool_size = 1000;
constexpr std::int64_t max_query_timeout_ms = 3'600'000;

// One of the server's settings into `url`: true when `name` is one, false
// when it is libpq's.
tl::expected<bool, std::string> take_setting(std::string_view name, std::string_view value, PgUrl& url) {
    if (name == pool_size_setting) {
        const auto size = whole_number(value, 1, max_pool_size);
        if (!size) {
            return tl::unexpected("invalid value '" + std::string(value) + "' for " +
                                  std::string(pool_size_setting) + ": expected a whole number from 1 to " +
                                  std::to_string(max_pool_size));
        }
        url.pool_size = static_cast<std::size_t>(*size);
        return true;
    }
    if (name == query_timeout_setting) {
        const auto ms = whole_number(value, 1, max_query_timeout_ms);
        if (!ms) {
            return tl::unexpected(
                "invalid value '" + std::string(value) + "' for " + std::string(query_timeout_setting) +
                ": expected a whole number from 1 to " + std::to_string(max_query_timeout_ms));
        }
        url.query_timeout = std::chrono::milliseconds(*ms);
        return true;
    }
    if (name == prepared_statements_setting) {
        if (value != "on" && value != "off") {
            return tl::unexpected("invalid value '" + std::string(value) + "' for " +
                                  std::string(prepared_statements_setting) + ": expected on or off");
        }
        url.prepared_statements = value == "on";
        return true;
    }
    if (name.starts_with("quorix_")) {
        return tl::unexpected(
            "unknown setting '" + std::string(name) + "' (known: " + std::string(pool_size_setting) + ", " +
            std::string(query_timeout_setting) + ", " + std::string(prepared_statements_setting) + ")");
    }
    return false;
}

// The credentials of a URI, up to the first '@' that comes before any '/'
// as libpq takes them, with the password masked in what is shown. Returns
// what follows them.
std::string_view take_userinfo(std::string_view rest, PgUrl& url) {
    const auto at = rest.find_first_of("@/");
    if (at == std::string_view::npos || rest[at] != '@') {
        return rest;
    }
    const std::string_view userinfo = rest.substr(0, at);
    url.conninfo.append(userinfo).push_back('@');
    if (const auto colon = userinfo.find(':'); colon != std::string_view::npos) {
        const std::string_view password = userinfo.substr(colon + 1);
        url.redactor.add(std::string(password));
        url.redactor.add(percent_decode(password));
        url.shown.append(userinfo.substr(0, colon + 1)).append(Redactor::mask);
    } else {
        url.shown.append(userinfo);
    }
    url.shown.push_back('@');
    return rest.substr(at + 1);
}

// A URI's query string as it is rebuilt: what libpq gets and what is shown.
struct UriQuery {
    std::string kept;
    std::string shown;
};

// One name=value of a URI's query string: a setting of the server is left
// out of what libpq gets, and a password masked in what is shown.
tl::expected<void, std::string> take_parameter(std::string_view parameter, PgUrl& url, UriQuery& query) {
    const auto eq = parameter.find('=');
    const std::string name = percent_decode(parameter.substr(0, eq));
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : parameter.substr(eq + 1);
    auto ours = take_setting(name, percent_decode(value), url);
    if (!ours) {
        return tl::unexpected(std::move(ours.error()));
    }
    query.shown.append(query.shown.empty() ? "?" : "&");
    if (name == "password") {
        url.redactor.add(std::string(value));
        url.redactor.add(percent_decode(value));
        query.shown.append(parameter.substr(0, eq + 1)).append(Redactor::mask);
    } else {
        query.shown.append(parameter);
    }
    if (!*ours) {
        query.kept.append(query.kept.empty() ? "?" : "&").append(parameter);
        url.connect_timeout = url.connect_timeout || name == "connect_timeout";
    }
    return {};
}

// postgresql://[user[:password]@][hosts][/dbname][?name=value&...]
tl::expected<void, std::string> parse_uri(std::string_view text, PgUrl& url) {
    const std::size_t scheme_end = text.find("://") + 3;
    url.conninfo = std::string(text.substr(0, scheme_end));
    url.shown = url.conninfo;
    const std::string_view rest = take_userinfo(text.substr(scheme_end), url);

    const auto question = rest.find('?');
    url.conninfo.append(rest.substr(0, question));
    url.shown.append(rest.substr(0, question));
    if (question == std::string_view::npos) {
        return {};
    }
    // Each piece between '&'s, an empty query string being one empty piece.
    UriQuery query;
    for (std::string_view left = rest.substr(question + 1);;) {
        const auto amp = left.find('&');
        if (auto taken = take_parameter(left.substr(0, amp), url, query); !taken) {
            return taken;
        }
        if (amp == std::string_view::npos) {
            break;
        }
        left.remove_prefix(amp + 1);
    }
    url.conninfo += query.kept;
    url.shown += query.shown;
    return {};
}

std::size_t skip_spaces(std::string_view text, std::size_t pos) {
    while (pos < text.size() && is_space(text[pos])) {
        ++pos;
    }
    return pos;
}

bool is_quote(char c) {
    return c == '\'';
}

// The characters from `pos` up to the first that `ends` holds for, or to the
// end, a backslash taking the character after it as it is.
std::string read_escaped(std::string_view text, std::size_t& pos, bool (*ends)(char)) {
    std::string value;
    while (pos < text.size() && !ends(text[pos])) {
        const char c = text[pos++];
        if (c == '\\' && pos < text.size()) {
            value.push_back(text[pos++]);
        } else {
            value.push_back(c);
        }
    }
    return value;
}

struct KeywordValue {
    std::string text;
    // False for a quoted value that the text ends in.
    bool complete = true;
};

// A value at `pos`, either in single quotation marks or bare up to white
// space.
KeywordValue read_value(std::string_view text, std::size_t& pos) {
    if (pos >= text.size() || !is_quote(text[pos])) {
        return {read_escaped(text, pos, is_space), true};
    }
    ++pos;
    KeywordValue value{read_escaped(text, pos, is_quote), false};
    if (pos < text.size()) {
        ++pos; // the closing mark
        value.complete = true;
    }
    return value;
}

// A piece for libpq (empty: none) and the piece shown, each after a space
// unless it comes first.
void append_keyword_piece(PgUrl& url, std::string_view conninfo_piece, std::string_view shown_piece) {
    if (!conninfo_piece.empty()) {
        url.conninfo.append(url.conninfo.empty() ? "" : " ").append(conninfo_piece);
    }
    url.shown.append(url.shown.empty() ? "" : " ").append(shown_piece);
}

// One keyword = value, written as `pair`: a setting of the server is left
// out of what libpq gets, and a password masked in what is shown.
tl::expected<void, std::string> take_pair(std::string_view keyword, const std::string& value,
                                          std::string_view pair, PgUrl& url) {
    if (keyword == "password") {
        url.redactor.add(value);
        url.redactor.add(std::string(pair.substr(pair.find('=') + 1)));
        append_keyword_piece(url, pair, std::string(keyword) + "=" + std::string(Redactor::mask));
        return {};
    }
    auto ours = take_setting(keyword, value, url);
    if (!ours) {
        return tl::unexpected(std::move(ours.error()));
    }
    append_keyword_piece(url, *ours ? std::string_view() : pair, pair);
    url.connect_timeout = url.connect_timeout || (!*ours && keyword == "connect_timeout");
    return {};
}

// keyword = value ..., a value either bare (up to white space) or in single
// quotation marks, with backslash escaping the next character in both. What
// cannot be read this way is passed on as it is, for libpq to refuse.
tl::expected<void, std::string> parse_keywords(std::string_view text, PgUrl& url) {
    for (std::size_t pos = skip_spaces(text, 0); pos < text.size(); pos = skip_spaces(text, pos)) {
        const std::size_t start = pos;
        while (pos < text.size() && text[pos] != '=' && !is_space(text[pos])) {
            ++pos;
        }
        const std::string_view keyword = text.substr(start, pos - start);
        pos = skip_spaces(text, pos);
        if (pos >= text.size() || text[pos] != '=') {
            append_keyword_piece(url, text.substr(start), text.substr(start));
            return {};
        }
        pos = skip_spaces(text, pos + 1);
        const KeywordValue value = read_value(text, pos);
        if (auto taken = take_pair(keyword, value.text, text.substr(start, pos - start), url); !taken) {
            return taken;
        }
        if (!value.complete) {
            return {};
        }
    }
    return {};
}

} // namespace

tl::expected<PgUrl, std::string> parse_pg_url(std::string_view text) {
    PgUrl url;
    auto parsed = is_uri(text) ? parse_uri(text, url) : parse_keywords(text, url);
    if (!parsed) {
        return tl::unexpected(url.redactor.apply(parsed.error()));
    }
    return url;
}

} // namespace quorix::db
