// quorix-copy-to-postgres: the tasks of the server's SQLite file copied into
// the empty PostgreSQL database that QUORIX_DATABASE_URL names, for a server
// that moves there (db/pg_copy.hpp). The URL comes from the environment only:
// a command line is visible to every user of the machine.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "db/pg_copy.hpp"

namespace {

constexpr const char* program = "quorix-copy-to-postgres";
constexpr const char* default_db_path = "/var/lib/quorix/app.db";
constexpr const char* usage = "Usage: quorix-copy-to-postgres [--db-path PATH]\n";
constexpr const char* help =
    "Copies the tasks of quorix's SQLite file into the empty PostgreSQL database that\n"
    "QUORIX_DATABASE_URL names, every column as stored (ids and creation times among them); the\n"
    "next task created there gets the id after the largest the file ever handed out. The table is\n"
    "made as the server makes it when it is missing; a database that holds tasks is refused.\n"
    "Stop the server first: what it writes to the file afterwards is not copied.\n"
    "\n"
    "Usage: quorix-copy-to-postgres [--db-path PATH]\n"
    "  --db-path PATH  the SQLite file, only read (else $DB_PATH, else /var/lib/quorix/app.db)\n"
    "\n"
    "QUORIX_DATABASE_URL is the server's setting, a libpq connection string, read from the\n"
    "environment only. Exit status: 0 copied, 1 failed or refused (nothing copied), 2 usage error.\n";

// Status 2 marks a usage error, which the help text distinguishes from 1 for a failed copy.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n%s", program, message.c_str(), usage);
    return 2;
}

// An unset variable and an empty one both give "", and the callers treat both the same.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

} // namespace

int main(int argc, char** argv) {
    // The environment's path is the default; `--db-path` on the command line replaces it.
    std::string db_path = environment("DB_PATH");
    if (db_path.empty()) {
        db_path = default_db_path;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Help is printed only if no earlier argument has already failed. With "--x --help", the
        // error comes first.
        if (arg == "-h" || arg == "--help") {
            std::fputs(help, stdout);
            return 0;
        }
        if (arg != "--db-path") {
            return usage_error("unknown argument '" + std::string(arg) + "'");
        }
        if (i + 1 == argc) {
            return usage_error("--db-path needs a value");
        }
        // `++i` consumes the value, so the loop resumes after it. A repeated `--db-path` keeps the
        // last value.
        db_path = argv[++i];
        if (db_path.empty()) {
            return usage_error("the database path is empty");
        }
    }
    const std::string url = environment("QUORIX_DATABASE_URL");
    if (url.empty()) {
        return usage_error("QUORIX_DATABASE_URL is not set: it names the database to copy into");
    }

    // Runs only after every argument and the URL have been checked, so a usage error never touches
    // either database.
    const auto done = quorix::db::copy_sqlite_to_postgres(db_path, url);
    if (!done) {
        std::fprintf(stderr, "%s: %s\n", program, done.error().c_str());
        return 1;
    }
    // A `next_id` of nullopt means the file's ids were exhausted.
    const std::string next = done->next_id ? "the next task created gets id " + std::to_string(*done->next_id)
                                           : "every id is used up, as it was in the file";
    // `tasks` is cast to `long long` to match `%lld` whatever its own integer type.
    std::printf("%s: %lld %s copied from %s to %s; %s\n", program, static_cast<long long>(done->tasks),
                done->tasks == 1 ? "task" : "tasks", db_path.c_str(), done->shown_url.c_str(), next.c_str());
    return 0;
}
