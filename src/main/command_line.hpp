#pragma once
// The command line's machinery, apart from what the settings are: a table of
// options (and of settings read from the environment alone) is parsed against
// the arguments, each value, given or default, handed to the caller's store;
// help, version and usage errors come back as the text that ends the process.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorix {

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

namespace command_line {

// `value`: an option with a value; `environment`: a setting of the
// environment alone, with no option and no place in the help screen, whose
// value (any bytes) goes to its store, which refuses what it does not know,
// as a usage error; `help` and `version`: the flags.
enum class Kind : std::uint8_t { value, environment, help, version };

// The default that an environment variable's value gives, or nullopt for the
// built-in default.
using FromVariable = std::optional<std::string> (*)(std::string_view value);

// One entry of the table. A setting with a value has a default, worked out
// once at start-up: the environment variable's value when it is set, valid
// UTF-8 (or of an environment-only setting) and taken by from_variable (by
// default as it is), else the built-in one.
struct Option {
    Kind kind = Kind::value;
    char short_name = 0; // 0: none
    std::string_view long_name{};
    std::string_view value_name{}; // empty for help and version
    std::array<std::string_view, 3> help{};
    const char* variable = nullptr;
    std::string_view built_in{};
    FromVariable from_variable = nullptr;
};

struct Command {
    std::string_view name; // the usage line's, when the program's own says nothing
    std::string_view version;
    std::string_view about;
    std::span<const Option> options; // in help-screen order
};

// Where a value comes from: the command line, or the default (the
// environment's or the built-in one).
enum class Source : std::uint8_t { given, default_value };

// Takes the value, given or default, of command.options[index]; else says why
// it is refused (shown after "invalid value '{value}' for '{option}': ").
using Store =
    std::function<std::optional<std::string>(std::size_t index, std::string_view value, Source source)>;

// Parses `args` (args[0] is the name the program was started under) and hands
// every setting with a value to `store`, given values as they are met and
// defaults at the end. Nothing when the process may start.
std::optional<CliExit> parse(const Command& command, std::span<const std::string_view> args,
                             const Environment& environment, const Store& store);

// The usage error for `value` of `option` refused for `reason`, as `parse` gives it when a store
// refuses; for a value that can only be judged against others, once all are stored.
CliExit invalid_value(const Option& option, std::string_view value, std::string_view reason);

// The usage error for `option`, given on the command line, beside `other`, which leaves it no
// meaning; for settings that can only be judged together, once all are stored. `args` as `parse`
// took them, for the usage line.
CliExit cannot_be_used_with(const Command& command, std::span<const std::string_view> args,
                            const Option& option, const Option& other);

} // namespace command_line
} // namespace quorix
