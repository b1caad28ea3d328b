#pragma once
// QUORIX_DATABASE_URL: a libpq connection string (URI or key=value form)
// that may carry the server's own settings of the PostgreSQL store, which
// are taken out before libpq sees the text, and a password, which no text
// the server passes on may show.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace quorix::db {

// Replaces the secrets of a connection string (the password, as written and
// as decoded) wherever they appear in a text.
class Redactor {
public:
    static constexpr std::string_view mask = "********";

    void add(std::string secret);
    [[nodiscard]] std::string apply(std::string_view text) const;

private:
    std::vector<std::string> secrets_;
};

struct PgUrl {
    // For libpq: the text without the server's settings.
    std::string conninfo;
    // For people: the whole text with the password masked.
    std::string shown;
    Redactor redactor;
    // quorix_pool_size: the most connections the store keeps open, and the
    // threads its calls run on (default_pool_size when absent).
    std::optional<std::size_t> pool_size;
    // quorix_query_timeout_ms: how long one store call may wait on the
    // database.
    std::optional<std::chrono::milliseconds> query_timeout;
    // quorix_prepared_statements: whether each connection prepares each
    // statement once and reuses it, rather than sending it unnamed each time.
    bool prepared_statements = false;
    // Whether the text sets connect_timeout itself.
    bool connect_timeout = false;
};

// The server's settings, as named in the URL's query string (URI form) or as
// keywords (key=value form).
inline constexpr std::string_view pool_size_setting = "quorix_pool_size";
inline constexpr std::string_view query_timeout_setting = "quorix_query_timeout_ms";
inline constexpr std::string_view prepared_statements_setting = "quorix_prepared_statements";

// Takes the server's settings out of `url` and finds its password. Whatever
// else is wrong with the text is left for libpq to report. The error text is
// redacted.
tl::expected<PgUrl, std::string> parse_pg_url(std::string_view url);

} // namespace quorix::db
