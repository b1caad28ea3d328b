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
    if (name.starts_with("quorix_")) {
        return tl::unexpected("unknown setting '" + std::string(name) +
                              "' (known: " + std::string(pool_size_setting) + ", " +
                              std::string(query_timeout_setting) + ")");
    }
    return false;
}

// postgresql://[user[:password]@][hosts][/dbname][?name=value&...]. libpq
// takes the credentials up to the first '@' that comes before any '/'.
tl::expected<void, std::string> parse_uri(std::string_view text, PgUrl& url) {
    const std::size_t scheme_end = text.find("://") + 3;
    url.conninfo = std::string(text.substr(0, scheme_end));
    url.shown = url.conninfo;
    std::string_view rest = text.substr(scheme_end);

    if (const auto at = rest.find_first_of("@/"); at != std::string_view::npos && rest[at] == '@') {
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
        rest = rest.substr(at + 1);
    }

    const auto question = rest.find('?');
    url.conninfo.append(rest.substr(0, question));
    url.shown.append(rest.substr(0, question));
    if (question == std::string_view::npos) {
        return {};
    }
    std::string kept;
    std::string kept_shown;
    std::string_view query = rest.substr(question + 1);
    while (true) {
        const auto amp = query.find('&');
        const std::string_view parameter = query.substr(0, amp);
        const auto eq = parameter.find('=');
        const std::string name = percent_decode(parameter.substr(0, eq));
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : parameter.substr(eq + 1);
        auto ours = take_setting(name, percent_decode(value), url);
        if (!ours) {
            return tl::unexpected(std::move(ours.error()));
        }
        kept_shown.append(kept_shown.empty() ? "?" : "&");
        if (name == "password") {
            url.redactor.add(std::string(value));
            url.redactor.add(percent_decode(value));
            kept_shown.append(parameter.substr(0, eq + 1)).append(Redactor::mask);
        } else {
            kept_shown.append(parameter);
        }
        if (!*ours) {
            kept.append(kept.empty() ? "?" : "&").append(parameter);
            url.connect_timeout = url.connect_timeout || name == "connect_timeout";
        }
        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    url.conninfo += kept;
    url.shown += kept_shown;
    return {};
}

// keyword = value ..., a value either bare (up to white space) or in single
// quotation marks, with backslash escaping the next character in both. What
// cannot be read this way is passed on as it is, for libpq to refuse.
tl::expected<void, std::string> parse_keywords(std::string_view text, PgUrl& url) {
    std::size_t pos = 0;
    const auto skip_spaces = [&] {
        while (pos < text.size() && is_space(text[pos])) {
            ++pos;
        }
    };
    // A piece for libpq (empty: none) and the piece shown.
    const auto append = [&](std::string_view conninfo_piece, std::string_view shown_piece) {
        if (!conninfo_piece.empty()) {
            url.conninfo.append(url.conninfo.empty() ? "" : " ").append(conninfo_piece);
        }
        url.shown.append(url.shown.empty() ? "" : " ").append(shown_piece);
    };
    while (true) {
        skip_spaces();
        if (pos >= text.size()) {
            return {};
        }
        const std::size_t start = pos;
        while (pos < text.size() && text[pos] != '=' && !is_space(text[pos])) {
            ++pos;
        }
        const std::string_view keyword = text.substr(start, pos - start);
        skip_spaces();
        if (pos >= text.size() || text[pos] != '=') {
            append(text.substr(start), text.substr(start));
            return {};
        }
        ++pos;
        skip_spaces();
        std::string value;
        bool complete = true;
        if (pos < text.size() && text[pos] == '\'') {
            ++pos;
            complete = false;
            while (pos < text.size()) {
                const char c = text[pos++];
                if (c == '\'') {
                    complete = true;
                    break;
                }
                if (c == '\\' && pos < text.size()) {
                    value.push_back(text[pos++]);
                } else {
                    value.push_back(c);
                }
            }
        } else {
            while (pos < text.size() && !is_space(text[pos])) {
                const char c = text[pos++];
                if (c == '\\' && pos < text.size()) {
                    value.push_back(text[pos++]);
                } else {
                    value.push_back(c);
                }
            }
        }
        const std::string_view pair = text.substr(start, pos - start);
        if (keyword == "password") {
            url.redactor.add(value);
            url.redactor.add(std::string(pair.substr(pair.find('=') + 1)));
            append(pair, std::string(keyword) + "=" + std::string(Redactor::mask));
        } else {
            auto ours = take_setting(keyword, value, url);
            if (!ours) {
                return tl::unexpected(std::move(ours.error()));
            }
            append(*ours ? std::string_view() : pair, pair);
            url.connect_timeout = url.connect_timeout || (!*ours && keyword == "connect_timeout");
        }
        if (!complete) {
            return {};
        }
    }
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
