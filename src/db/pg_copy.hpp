#pragma once
// Moving a server's SQLite file to PostgreSQL: every task copied into an
// empty database with each column as stored (ids and creation times among
// them), and the identity left past the largest id the file ever handed out,
// so that no id is handed out twice. The command quorix-copy-to-postgres
// runs it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quorix::db {

struct PgCopyDone {
    std::int64_t tasks = 0;
    // The id the next created task gets; none when every id is used up.
    std::optional<std::int64_t> next_id;
    // The URL with its password masked.
    std::string shown_url;
};

// Copies the tasks of the SQLite file at `sqlite_path` (read, never created)
// into the database that `url` names (QUORIX_DATABASE_URL's text; the
// server's own settings in it are ignored), creating the table and its
// indexes as the server does when they are missing. All or nothing, in one
// transaction: a target that already holds tasks, or a stored value that
// PostgreSQL's column cannot hold (a NUL byte, text that is not UTF-8, a
// value of another storage class), stops it with nothing kept. The error
// text never shows the URL's password.
tl::expected<PgCopyDone, std::string> copy_sqlite_to_postgres(const std::string& sqlite_path,
                                                              std::string_view url);

} // namespace quorix::db
