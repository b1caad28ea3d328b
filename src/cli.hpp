#pragma once
// The settings of the server, read once at start-up: host, port and database
// path from the command line with defaults taken from the environment, and
// the log level from the environment alone (QUORIX_LOG).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "log/level.hpp"

namespace quorix {

struct Cli {
    std::string host;
    std::uint16_t port = 0;
    std::string db_path;
    log::LogLevel log = log::LogLevel::off;
};

// The process ends instead of starting: help, version or a usage error.
struct CliExit {
    enum class Stream { out, err };
    Stream stream = Stream::out;
    std::string text; // printed as is, line ends included
    int status = 0;
};

// Looks up one environment variable; nullopt when it is unset. Injectable so
// tests do not depend on the process environment.
using Environment = std::function<std::optional<std::string>(const char* name)>;

// The real process environment.
std::optional<std::string> process_environment(const char* name);

// Parses `args` (args[0] is the name the program was started under).
tl::expected<Cli, CliExit> parse_cli(std::span<const std::string_view> args, const Environment& environment);

// Convenience for main(): the same on argc/argv.
tl::expected<Cli, CliExit> parse_cli(int argc, const char* const* argv, const Environment& environment);

} // namespace quorix
