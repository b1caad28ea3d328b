#pragma once
// The servers a connection string lists, which libpq tries in the order
// written until one takes the connection (with target_session_attrs, until
// one is of the kind asked for). After a failover the first of them may be a
// machine that no longer answers, and every connect would wait out its
// connect timeout before reaching the new primary: so the store starts each
// connect at the server that took the last one.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorix::db {

class PgHosts {
public:
    // The servers of a connection string as libpq reads it (URI or
    // key=value): one, unless it lists several.
    static PgHosts of(const std::string& conninfo);

    [[nodiscard]] std::size_t count() const noexcept { return count_; }

    // Keywords and values that list the same servers starting at `first`,
    // to be given after the connection string (they override its own);
    // none when the list starts there already.
    [[nodiscard]] std::vector<std::pair<const char*, std::string>> starting_at(std::size_t first) const;

    // Which server a connection reached, by the host and port libpq reports
    // for it (PQhost, PQport); 0 when none of them matches.
    [[nodiscard]] std::size_t index_of(std::string_view host, std::string_view port) const;

private:
    // libpq's host, hostaddr and port lists: each empty, one entry for all
    // servers, or one entry per server.
    std::vector<std::string> host_;
    std::vector<std::string> hostaddr_;
    std::vector<std::string> port_;
    std::size_t count_ = 1;
};

} // namespace quorix::db
