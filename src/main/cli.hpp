#pragma once
// The settings of the server, read once at start-up: host, port and database
// path from the command line with defaults taken from the environment, and
// from the environment alone the log level (QUORIX_LOG), the metrics' address
// (QUORIX_METRICS) and the PostgreSQL database that replaces the SQLite file
// (QUORIX_DATABASE_URL).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "log/level.hpp"
#include "main/command_line.hpp"

namespace quorix {

struct Cli {
    std::string host;
    std::uint16_t port = 0;
    std::string db_path;
    log::LogLevel log = log::LogLevel::off;
    // Where the metrics are served: an IP address literal and port
    // ("127.0.0.1:9464", "[::1]:9464"); empty for no metrics.
    std::string metrics{};
    std::string database_url{}; // empty: the SQLite file at db_path
};

// The version the command reports ("0.1").
std::string_view program_version() noexcept;

// Parses `args` (args[0] is the name the program was started under).
tl::expected<Cli, CliExit> parse_cli(std::span<const std::string_view> args, const Environment& environment);

// Convenience for main(): the same on argc/argv.
tl::expected<Cli, CliExit> parse_cli(int argc, const char* const* argv, const Environment& environment);

} // namespace quorix
