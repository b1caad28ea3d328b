#pragma once
// The settings of the server, read once at start-up: host, port and database
// path from the command line with defaults taken from the environment, and
// the log level from the environment alone (QUORIX_LOG).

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
};

// Parses `args` (args[0] is the name the program was started under).
tl::expected<Cli, CliExit> parse_cli(std::span<const std::string_view> args, const Environment& environment);

// Convenience for main(): the same on argc/argv.
tl::expected<Cli, CliExit> parse_cli(int argc, const char* const* argv, const Environment& environment);

} // namespace quorix
