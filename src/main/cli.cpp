#include "main/cli.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "http/decimal.hpp"
#include "http/listener.hpp"
#include "http/port.hpp"

namespace quorix {
namespace {

using command_line::Kind;
using command_line::Option;

// Stores a setting's text, given or default, into the settings; else says why
// the text is refused.
using Store = std::optional<std::string> (*)(std::string_view text, Cli& cli);

// A setting: how the command line and the environment give it, and where it goes.
struct Setting {
    Option option;
    Store store = nullptr; // none for help and version
};

// ---------------------------------------------------------------- what each setting stores

template <std::string Cli::*member> std::optional<std::string> store_text(std::string_view text, Cli& cli) {
    cli.*member = std::string(text);
    return std::nullopt;
}

// The messages of the signed 64-bit reading, by http::DecimalError.
constexpr std::array<std::string_view, 4> decimal_errors = {
    "cannot parse integer from empty string",
    "invalid digit found in string",
    "number too large to fit in target type",
    "number too small to fit in target type",
};

// --port: a signed 64-bit decimal, then the range of a port. "-0" is port 0.
std::optional<std::string> store_port(std::string_view text, Cli& cli) {
    const auto number = http::parse_decimal<std::int64_t>(text, http::PlusSign::allowed);
    if (!number) {
        return std::string(decimal_errors[static_cast<std::size_t>(number.error())]);
    }
    if (*number < 0 || *number > 65535) {
        return std::to_string(*number) + " is not in 0..=65535";
    }
    cli.port = static_cast<std::uint16_t>(*number);
    return std::nullopt;
}

// QUORIX_LOG: unset or empty, "errors" or "requests".
std::optional<std::string> store_log_level(std::string_view text, Cli& cli) {
    const auto level = log::parse_log_level(text);
    if (!level) {
        return std::string("expected 'errors' or 'requests'");
    }
    cli.log = *level;
    return std::nullopt;
}

// QUORIX_METRICS: unset or empty, or an IP address literal and port. Names
// are refused: the metrics' address is never looked up.
std::optional<std::string> store_metrics_address(std::string_view text, Cli& cli) {
    if (!text.empty() && !http::parse_socket_address(text)) {
        return std::string("expected an IP address and port, such as 127.0.0.1:9464 or [::1]:9464");
    }
    cli.metrics = std::string(text);
    return std::nullopt;
}

// Whether the metrics' address has the API's port, which would make one of
// the two fail to bind (port 0 gives each a port of its own).
bool shares_api_port(const Cli& cli) {
    if (cli.metrics.empty() || cli.port == 0) {
        return false;
    }
    return http::parse_port(std::string_view(cli.metrics).substr(cli.metrics.rfind(':') + 1)) == cli.port;
}

// PORT: an unsigned 16-bit decimal with an optional '+'; any other value
// silently gives the built-in default.
std::optional<std::string> port_from_variable(std::string_view value) {
    const auto port = http::parse_decimal<std::uint16_t>(value, http::PlusSign::allowed);
    if (!port) {
        return std::nullopt;
    }
    return std::to_string(*port);
}

// ---------------------------------------------------------------- the settings

// Named apart from the table as well: its value is checked against the API's
// port once every setting is stored.
constexpr Option metrics_option{.kind = Kind::environment, .variable = "QUORIX_METRICS"};

// In help-screen order. A setting of the environment alone (Kind::environment)
// is one more entry here and one more field of Cli.
constexpr std::array<Setting, 7> settings{{
    {.option = {.long_name = "host",
                .value_name = "HOST",
                .help = {"Host to run the server on",
                         "The environment variable HOST can also be used to set this value.",
                         "If not set, defaults to '127.0.0.1'."},
                .variable = "HOST",
                .built_in = "127.0.0.1"},
     .store = store_text<&Cli::host>},
    {.option = {.long_name = "port",
                .value_name = "PORT",
                .help = {"Port to run the server on", {}, {}},
                .variable = "PORT",
                .built_in = "3030",
                .from_variable = port_from_variable},
     .store = store_port},
    {.option = {.long_name = "db-path",
                .value_name = "DB_PATH",
                .help = {"Path to the database file",
                         "The environment variable DB_PATH can also be used to set this value.",
                         "If not set, defaults to 'app.db'."},
                .variable = "DB_PATH",
                .built_in = "app.db"},
     .store = store_text<&Cli::db_path>},
    {.option = {.kind = Kind::environment, .variable = "QUORIX_LOG"}, .store = store_log_level},
    {.option = metrics_option, .store = store_metrics_address},
    {.option = {.kind = Kind::help, .short_name = 'h', .long_name = "help", .help = {"Print help", {}, {}}}},
    {.option = {.kind = Kind::version,
                .short_name = 'V',
                .long_name = "version",
                .help = {"Print version", {}, {}}}},
}};

constexpr std::array<Option, settings.size()> options = [] {
    std::array<Option, settings.size()> out{};
    std::transform(settings.begin(), settings.end(), out.begin(), [](const Setting& s) { return s.option; });
    return out;
}();

constexpr command_line::Command command{
    .name = "quorix",
    .version = "0.1",
    .about = "A web api server for vantor off-blockchain state management",
    .options = options,
};

} // namespace

std::string_view program_version() noexcept {
    return command.version;
}

tl::expected<Cli, CliExit> parse_cli(std::span<const std::string_view> args, const Environment& environment) {
    Cli cli;
    const command_line::Store store = [&cli](std::size_t index, std::string_view value) {
        return settings[index].store(value, cli);
    };
    if (auto exit = command_line::parse(command, args, environment, store)) {
        return tl::make_unexpected(std::move(*exit));
    }
    if (shares_api_port(cli)) {
        return tl::make_unexpected(command_line::invalid_value(
            metrics_option, cli.metrics, "the API listens on port " + std::to_string(cli.port)));
    }
    return cli;
}

tl::expected<Cli, CliExit> parse_cli(int argc, const char* const* argv, const Environment& environment) {
    std::vector<std::string_view> args;
    args.reserve(static_cast<std::size_t>(std::max(argc, 0)));
    for (int i = 0; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    return parse_cli(std::span<const std::string_view>(args), environment);
}

} // namespace quorix
