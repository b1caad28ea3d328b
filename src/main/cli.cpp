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

// Named apart from the table as well: the checks of settings taken together
// (below) name them.
constexpr Option db_path_option{
    .long_name = "db-path",
    .value_name = "DB_PATH",
    .help = {"Path to the database file",
             "The environment variable DB_PATH can also be used to set this value.",
             "If not set, defaults to 'app.db'."},
    .variable = "DB_PATH",
    .built_in = "app.db"};
constexpr Option metrics_option{.kind = Kind::environment, .variable = "QUORIX_METRICS"};
constexpr Option database_url_option{.kind = Kind::environment, .variable = "QUORIX_DATABASE_URL"};

// In help-screen order. A setting of the environment alone (Kind::environment)
// is one more entry here and one more field of Cli.
constexpr std::array<Setting, 8> settings{{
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
    {.option = db_path_option, .store = store_text<&Cli::db_path>},
    {.option = {.kind = Kind::environment, .variable = "QUORIX_LOG"}, .store = store_log_level},
    {.option = metrics_option, .store = store_metrics_address},
    {.option = database_url_option, .store = store_text<&Cli::database_url>},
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

// ---------------------------------------------------------------- settings taken together

// Every setting as stored, and which of them the command line gave.
struct Stored {
    Cli cli;
    std::array<bool, settings.size()> given{}; // by index in `settings`

    // Whether the command line gave `option` (an environment-only setting never is).
    [[nodiscard]] bool was_given(const Option& option) const {
        const auto it = std::find_if(settings.begin(), settings.end(), [&option](const Setting& s) {
            return s.option.kind == Kind::value && s.option.long_name == option.long_name;
        });
        return it != settings.end() && given[static_cast<std::size_t>(it - settings.begin())];
    }
};

// A rule on settings that are each valid alone: nothing when they agree, else
// the usage error that ends the process. `args` as parse_cli took them.
using Check = std::optional<CliExit> (*)(const Stored& stored, std::span<const std::string_view> args);

// The metrics never take the API's port.
std::optional<CliExit> metrics_apart_from_api(const Stored& stored, std::span<const std::string_view>) {
    const Cli& cli = stored.cli;
    if (!shares_api_port(cli)) {
        return std::nullopt;
    }
    return command_line::invalid_value(metrics_option, cli.metrics,
                                       "the API listens on port " + std::to_string(cli.port));
}

// With QUORIX_DATABASE_URL there is no database file: a --db-path given as
// well would be silently ignored, so it is refused. DB_PATH from the
// environment (the packaged unit sets one) is then ignored.
std::optional<CliExit> no_db_path_beside_database_url(const Stored& stored,
                                                      std::span<const std::string_view> args) {
    if (stored.cli.database_url.empty() || !stored.was_given(db_path_option)) {
        return std::nullopt;
    }
    return command_line::cannot_be_used_with(command, args, db_path_option, database_url_option);
}

// In the order they are judged, once every setting is stored.
constexpr std::array<Check, 2> checks = {metrics_apart_from_api, no_db_path_beside_database_url};

} // namespace

std::string_view program_version() noexcept {
    return command.version;
}

tl::expected<Cli, CliExit> parse_cli(std::span<const std::string_view> args, const Environment& environment) {
    Stored stored;
    const command_line::Store store = [&stored](std::size_t index, std::string_view value,
                                                command_line::Source source) {
        stored.given[index] = source == command_line::Source::given;
        return settings[index].store(value, stored.cli);
    };
    if (auto exit = command_line::parse(command, args, environment, store)) {
        return tl::make_unexpected(std::move(*exit));
    }
    for (const Check check : checks) {
        if (auto exit = check(stored, args)) {
            return tl::make_unexpected(std::move(*exit));
        }
    }
    return std::move(stored.cli);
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
