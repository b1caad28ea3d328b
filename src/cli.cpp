#include "cli.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <cli_common/json/utf8.hpp>
#include <cli_common/json/writer.hpp>

#include "http/port.hpp"
#include "utf8_character.hpp"

namespace quorix {
namespace {

using cli_common::json::valid_utf8;

constexpr std::string_view command_name = "quorix";
constexpr std::string_view version_text = "0.1";
constexpr std::string_view about = "A web api server for vantor off-blockchain state management";
constexpr std::string_view more_info = "For more information, try '--help'.\n";

// ---------------------------------------------------------------- values

// Stores an option's text, given or default, into the settings; else says why
// the text is refused (shown after "invalid value '{text}' for '{option}': ").
using Store = std::optional<std::string> (*)(std::string_view text, Cli& cli);

// The default that an environment variable's value gives, or nullopt for the
// built-in default.
using FromVariable = std::optional<std::string> (*)(std::string_view value);

template <std::string Cli::*member> std::optional<std::string> store_text(std::string_view text, Cli& cli) {
    cli.*member = std::string(text);
    return std::nullopt;
}

std::optional<std::string> text_as_is(std::string_view value) {
    return std::string(value);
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

// PORT: an unsigned 16-bit decimal with an optional '+'; any other value
// silently gives the built-in default.
std::optional<std::string> port_from_variable(std::string_view value) {
    const auto port = http::parse_decimal<std::uint16_t>(value, http::PlusSign::allowed);
    if (!port) {
        return std::nullopt;
    }
    return std::to_string(*port);
}

// ---------------------------------------------------------------- the options

// `value`: an option with a value; `environment`: a setting of the
// environment alone, with no option and no place in the help screen, whose
// value (any bytes) goes to its store, which refuses what it does not know,
// as a usage error; `help` and `version`: the flags.
enum class Kind : std::uint8_t { value, environment, help, version };

// The command's settings, the options in help-screen order. A setting with a
// value has a default, worked out once at start-up: the environment
// variable's value when it is set, valid UTF-8 (or of an environment-only
// setting) and taken by from_variable, else the built-in one.
struct OptionInfo {
    Kind kind = Kind::value;
    char short_name = 0; // 0: none
    std::string_view long_name{};
    std::string_view value_name{}; // empty for help and version
    std::array<std::string_view, 3> help{};
    const char* variable = nullptr;
    std::string_view built_in{};
    FromVariable from_variable = nullptr;
    Store store = nullptr;
};

// Whether the setting is an option of the command line.
constexpr bool is_option(const OptionInfo& option) noexcept {
    return option.kind != Kind::environment;
}

// Whether the setting takes a value, given or default.
constexpr bool takes_value(const OptionInfo& option) noexcept {
    return option.kind == Kind::value || option.kind == Kind::environment;
}

constexpr std::array<OptionInfo, 6> options{{
    {.long_name = "host",
     .value_name = "HOST",
     .help = {"Host to run the server on",
              "The environment variable HOST can also be used to set this value.",
              "If not set, defaults to '127.0.0.1'."},
     .variable = "HOST",
     .built_in = "127.0.0.1",
     .from_variable = text_as_is,
     .store = store_text<&Cli::host>},
    {.long_name = "port",
     .value_name = "PORT",
     .help = {"Port to run the server on", {}, {}},
     .variable = "PORT",
     .built_in = "3030",
     .from_variable = port_from_variable,
     .store = store_port},
    {.long_name = "db-path",
     .value_name = "DB_PATH",
     .help = {"Path to the database file",
              "The environment variable DB_PATH can also be used to set this value.",
              "If not set, defaults to 'app.db'."},
     .variable = "DB_PATH",
     .built_in = "app.db",
     .from_variable = text_as_is,
     .store = store_text<&Cli::db_path>},
    {.kind = Kind::environment,
     .variable = "QUORIX_LOG",
     .built_in = "",
     .from_variable = text_as_is,
     .store = store_log_level},
    {.kind = Kind::help, .short_name = 'h', .long_name = "help", .help = {"Print help", {}, {}}},
    {.kind = Kind::version, .short_name = 'V', .long_name = "version", .help = {"Print version", {}, {}}},
}};

// ---------------------------------------------------------------- text helpers

// The length of the character at the front of `text`: a whole UTF-8 sequence
// when one starts there, else one byte.
std::size_t first_character_length(std::string_view text) {
    return std::max<std::size_t>(1, utf8_character_length(text));
}

// Unicode White_Space, UTF-8 encoded. Defaults are valid UTF-8, where a match
// is always a whole character.
constexpr std::array<std::string_view, 25> white_space = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// A default shown in the help screen: as is, or, when it contains white
// space, debug-quoted.
std::string display_default(std::string_view value) {
    const bool spaced = std::any_of(white_space.begin(), white_space.end(), [value](std::string_view space) {
        return value.find(space) != std::string_view::npos;
    });
    if (!spaced) {
        return std::string(value);
    }
    std::string out;
    cli_common::json::write_debug_quoted(out, value);
    return out;
}

// Jaro similarity, used to suggest a known option for a mistyped one.
double jaro(std::string_view a, std::string_view b) {
    if (a.empty() && b.empty()) {
        return 1.0;
    }
    if (a.empty() || b.empty()) {
        return 0.0;
    }
    if (a.size() == 1 && b.size() == 1) {
        return a == b ? 1.0 : 0.0;
    }
    const std::size_t range = std::max(a.size(), b.size()) / 2 - 1;
    std::vector<bool> consumed(b.size(), false);
    double matches = 0;
    double transpositions = 0;
    std::size_t last_match = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t lo = i > range ? i - range : 0;
        const std::size_t hi = std::min(b.size() - 1, i + range);
        for (std::size_t j = lo; j <= hi; ++j) {
            if (a[i] == b[j] && !consumed[j]) {
                consumed[j] = true;
                matches += 1;
                if (j < last_match) {
                    transpositions += 1;
                }
                last_match = j;
                break;
            }
        }
    }
    if (matches == 0) {
        return 0.0;
    }
    return (matches / static_cast<double>(a.size()) + matches / static_cast<double>(b.size()) +
            (matches - transpositions) / matches) /
           3.0;
}

std::optional<std::string_view> similar_option(std::string_view name) {
    std::optional<std::string_view> best;
    double best_score = 0.7;
    for (const auto& option : options) {
        if (!is_option(option)) {
            continue;
        }
        const double score = jaro(name, option.long_name);
        // `>=` after the first: on a tie the later candidate wins.
        if (best ? score >= best_score : score > best_score) {
            best = option.long_name;
            best_score = score;
        }
    }
    return best;
}

// ---------------------------------------------------------------- the parser

// How messages name a setting: the option with its value name, or the
// variable of an environment-only setting.
std::string option_display(const OptionInfo& option) {
    if (!is_option(option)) {
        return option.variable;
    }
    std::string out = "--";
    out += option.long_name;
    if (!option.value_name.empty()) {
        out += " <";
        out += option.value_name;
        out += '>';
    }
    return out;
}

std::string program_name(std::string_view argv0) {
    while (!argv0.empty() && argv0.back() == '/') {
        argv0.remove_suffix(1);
    }
    const auto slash = argv0.rfind('/');
    if (slash != std::string_view::npos) {
        argv0.remove_prefix(slash + 1);
    }
    if (argv0.empty() || argv0 == "." || argv0 == "..") {
        return std::string(command_name);
    }
    return std::string(argv0);
}

class Parser {
public:
    Parser(std::string_view bin, const Environment& environment) : bin_(bin) {
        for (std::size_t i = 0; i < options.size(); ++i) {
            if (takes_value(options[i])) {
                defaults_[i] = default_value(options[i], environment);
            }
        }
    }

    tl::expected<Cli, CliExit> run(std::span<const std::string_view> args) {
        bool trailing = false;
        for (const std::string_view arg : args) {
            if (auto outcome = step(arg, trailing)) {
                return tl::make_unexpected(std::move(*outcome));
            }
        }
        if (auto failure = resolve_pending()) {
            return tl::make_unexpected(std::move(*failure));
        }
        for (std::size_t i = 0; i < options.size(); ++i) {
            if (takes_value(options[i]) && !given_[i]) {
                if (auto failure = store(options[i], defaults_[i])) {
                    return tl::make_unexpected(std::move(*failure));
                }
            }
        }
        return cli_;
    }

private:
    // An option that has been named and is waiting for (or holding) its value.
    struct Pending {
        const OptionInfo* option;
        std::optional<std::string_view> value;
    };

    static std::string default_value(const OptionInfo& option, const Environment& environment) {
        const auto value = environment ? environment(option.variable) : std::nullopt;
        if (value && (valid_utf8(*value) || !is_option(option))) {
            if (auto from_variable = option.from_variable(*value)) {
                return std::move(*from_variable);
            }
        }
        return std::string(option.built_in);
    }

    std::optional<CliExit> step(std::string_view arg, bool& trailing) {
        if (trailing) {
            return positional(arg);
        }
        if (arg == "--") {
            trailing = true;
            return std::nullopt;
        }
        if (arg.starts_with("--")) {
            return long_option(arg.substr(2));
        }
        if (arg.size() > 1 && arg[0] == '-') {
            return short_flags(arg.substr(1));
        }
        if (pending_ && !pending_->value) {
            pending_->value = arg;
            return std::nullopt;
        }
        return positional(arg);
    }

    [[nodiscard]] CliExit positional(std::string_view arg) const {
        return unexpected_argument(arg, std::nullopt);
    }

    std::optional<CliExit> long_option(std::string_view rest) {
        const auto eq = rest.find('=');
        const std::string_view name = rest.substr(0, eq);
        const auto* option = find_long(name);
        if (option == nullptr) {
            std::string arg = "--";
            arg += name;
            std::optional<std::string> tip;
            if (const auto similar = similar_option(name)) {
                tip = "--" + std::string(*similar);
            }
            return unexpected_argument(arg, tip);
        }
        if (option->kind != Kind::value) {
            if (eq != std::string_view::npos) {
                return usage_error("unexpected value '" + std::string(rest.substr(eq + 1)) + "' for '" +
                                   option_display(*option) + "' found; no more were expected");
            }
            return flag(*option);
        }
        if (eq != std::string_view::npos) {
            return react(*option, rest.substr(eq + 1));
        }
        if (auto failure = resolve_pending()) {
            return failure;
        }
        pending_ = Pending{option, std::nullopt};
        return std::nullopt;
    }

    std::optional<CliExit> short_flags(std::string_view flags) {
        while (!flags.empty()) {
            const std::string_view c = flags.substr(0, first_character_length(flags));
            flags.remove_prefix(c.size());
            const auto* option = c.size() == 1 ? find_short(c[0]) : nullptr;
            if (option == nullptr) {
                std::string arg = "-";
                arg += c;
                return unexpected_argument(arg, std::nullopt);
            }
            if (auto outcome = flag(*option)) {
                return outcome;
            }
        }
        return std::nullopt;
    }

    // Help and version end the parse, once an option named before them has
    // been checked.
    std::optional<CliExit> flag(const OptionInfo& option) {
        if (auto failure = resolve_pending()) {
            return failure;
        }
        if (option.kind == Kind::help) {
            return CliExit{CliExit::Stream::out, help_screen(), 0};
        }
        return CliExit{CliExit::Stream::out,
                       std::string(command_name) + " " + std::string(version_text) + "\n", 0};
    }

    std::optional<CliExit> resolve_pending() {
        if (!pending_) {
            return std::nullopt;
        }
        const Pending pending = *pending_;
        pending_.reset();
        if (!pending.value) {
            return plain_error("a value is required for '" + option_display(*pending.option) +
                               "' but none was supplied");
        }
        return react(*pending.option, *pending.value);
    }

    // A value given on the command line: checks for repetition, then the value.
    std::optional<CliExit> react(const OptionInfo& option, std::string_view value) {
        if (auto failure = resolve_pending()) {
            return failure;
        }
        const auto index = static_cast<std::size_t>(&option - options.data());
        if (given_[index]) {
            return usage_error("the argument '" + option_display(option) + "' cannot be used multiple times");
        }
        if (!valid_utf8(value)) {
            return usage_error("invalid UTF-8 was detected");
        }
        given_[index] = true;
        return store(option, value);
    }

    // A value, given or default, into the settings.
    std::optional<CliExit> store(const OptionInfo& option, std::string_view value) {
        if (auto refusal = option.store(value, cli_)) {
            return plain_error("invalid value '" + std::string(value) + "' for '" + option_display(option) +
                               "': " + *refusal);
        }
        return std::nullopt;
    }

    static const OptionInfo* find_long(std::string_view name) {
        const auto it = std::find_if(options.begin(), options.end(), [&](const OptionInfo& o) {
            return is_option(o) && o.long_name == name;
        });
        return it == options.end() ? nullptr : &*it;
    }

    static const OptionInfo* find_short(char c) {
        const auto it = std::find_if(options.begin(), options.end(),
                                     [&](const OptionInfo& o) { return o.short_name == c; });
        return it == options.end() ? nullptr : &*it;
    }

    [[nodiscard]] std::string usage() const { return "Usage: " + bin_ + " [OPTIONS]\n"; }

    static CliExit plain_error(const std::string& message) {
        return CliExit{CliExit::Stream::err, "error: " + message + "\n\n" + std::string(more_info), 2};
    }

    [[nodiscard]] CliExit usage_error(const std::string& message) const {
        return CliExit{CliExit::Stream::err,
                       "error: " + message + "\n\n" + usage() + "\n" + std::string(more_info), 2};
    }

    [[nodiscard]] CliExit unexpected_argument(std::string_view arg,
                                              const std::optional<std::string>& tip) const {
        std::string message = "unexpected argument '" + std::string(arg) + "' found";
        if (tip) {
            message += "\n\n  tip: a similar argument exists: '" + *tip + "'";
        }
        return usage_error(message);
    }

    [[nodiscard]] std::string help_screen() const {
        std::size_t widest = 0;
        for (const auto& option : options) {
            if (is_option(option)) {
                widest = std::max(widest, option_display(option).size());
            }
        }
        // Two spaces of indentation, the short-flag column, the entry, two spaces.
        const std::size_t column = 2 + 4 + widest + 2;

        std::string out(about);
        out += "\n\n";
        out += usage();
        out += "\nOptions:\n";
        for (std::size_t i = 0; i < options.size(); ++i) {
            const auto& option = options[i];
            if (!is_option(option)) {
                continue;
            }
            std::string line = "  ";
            if (option.short_name != 0) {
                line += '-';
                line += option.short_name;
                line += ", ";
            } else {
                line += "    ";
            }
            line += option_display(option);
            line.resize(column, ' ');
            std::size_t lines = 0;
            for (const auto help : option.help) {
                if (!help.empty()) {
                    if (lines++ > 0) {
                        line += '\n';
                        line.append(column, ' ');
                    }
                    line += help;
                }
            }
            if (option.kind == Kind::value) {
                line += " [default: " + display_default(defaults_[i]) + "]";
            }
            out += line;
            out += '\n';
        }
        return out;
    }

    std::string bin_;
    std::array<std::string, options.size()> defaults_; // of the settings with a value
    std::array<bool, options.size()> given_{};
    Cli cli_;
    std::optional<Pending> pending_;
};

} // namespace

std::optional<std::string> process_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

tl::expected<Cli, CliExit> parse_cli(std::span<const std::string_view> args, const Environment& environment) {
    const std::string bin = program_name(args.empty() ? std::string_view{} : args.front());
    Parser parser(bin, environment);
    return parser.run(args.empty() ? args : args.subspan(1));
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
