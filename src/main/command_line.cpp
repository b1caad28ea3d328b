/*
 * Turns a table of options into a command-line parser. `parse` builds a Parser, which works out
 * every default from the environment once, then walks the arguments one by one. It hands each
 * value given on the command line to the caller's store as soon as the option's value is known,
 * and hands the defaults of the settings left unset to the store at the end. The first help,
 * version or error stops the walk and comes back as a CliExit. Parser holds the shared state: the
 * defaults, which options were given, and at most one option still waiting for its value.
 */
#include "main/command_line.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include <cli_common/json/utf8.hpp>
#include <cli_common/json/writer.hpp>

namespace quorix::command_line {
namespace {

using cli_common::json::utf8_character_length;
using cli_common::json::valid_utf8;

constexpr std::string_view more_info = "For more information, try '--help'.\n";

// Whether the setting is an option of the command line.
constexpr bool is_option(const Option& option) noexcept {
    return option.kind != Kind::environment;
}

// Whether the setting takes a value, given or default.
constexpr bool takes_value(const Option& option) noexcept {
    return option.kind == Kind::value || option.kind == Kind::environment;
}

// ---------------------------------------------------------------- text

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
    // A match of any listed sequence counts; `value` is never split into characters, so the
    // multi-byte sequences are found by plain substring search.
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

// The characters of `a` that Jaro similarity matches in `b` (within half the
// longer length of their own position), and how many of them are out of order.
struct JaroMatches {
    double matches = 0;
    double transpositions = 0;
};

JaroMatches jaro_matches(std::string_view a, std::string_view b) {
    // Neither size here can be zero, and both cannot be one, because `jaro` returns early in those
    // cases; so the larger size is at least 2 and this never wraps. For sizes 4 and 4 the window
    // is 1 position either side.
    const std::size_t range = std::max(a.size(), b.size()) / 2 - 1;
    std::vector<bool> consumed(b.size(), false);
    JaroMatches found;
    std::size_t last_match = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t lo = i > range ? i - range : 0;
        // `b` is not empty here, so `b.size() - 1` does not wrap.
        const std::size_t hi = std::min(b.size() - 1, i + range);
        for (std::size_t j = lo; j <= hi; ++j) {
            // Takes the first unconsumed equal character in the window, so each character of `b`
            // is matched at most once.
            if (a[i] == b[j] && !consumed[j]) {
                consumed[j] = true;
                found.matches += 1;
                // Counts a match that lands left of the previous one. For "prot" against "port",
                // 'o' matches at 1 after 'r' matched at 2, which gives 4 matches and 1
                // transposition.
                if (j < last_match) {
                    found.transpositions += 1;
                }
                last_match = j;
                break;
            }
        }
    }
    return found;
}

// Jaro similarity, used to suggest a known option for a mistyped one.
double jaro(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty()) {
        return a.empty() && b.empty() ? 1.0 : 0.0;
    }
    if (a.size() == 1 && b.size() == 1) {
        return a == b ? 1.0 : 0.0;
    }
    const auto [matches, transpositions] = jaro_matches(a, b);
    if (matches == 0) {
        return 0.0;
    }
    // The mean of three ratios. For "prot" and "port": (4/4 + 4/4 + 3/4) / 3 ≈ 0.917.
    return (matches / static_cast<double>(a.size()) + matches / static_cast<double>(b.size()) +
            (matches - transpositions) / matches) /
           3.0;
}

// How messages name a setting: the option with its value name, or the
// variable of an environment-only setting.
std::string option_display(const Option& option) {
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

// A usage error without the usage line.
CliExit plain_error(const std::string& message) {
    return CliExit{CliExit::Stream::err, "error: " + message + "\n\n" + std::string(more_info), 2};
}

// The usage line of the program started as `bin`.
std::string usage_line(std::string_view bin) {
    return "Usage: " + std::string(bin) + " [OPTIONS]\n";
}

// A usage error with the usage line.
CliExit usage_error(std::string_view bin, const std::string& message) {
    return CliExit{CliExit::Stream::err,
                   "error: " + message + "\n\n" + usage_line(bin) + "\n" + std::string(more_info), 2};
}

// The file name the program was started under (args[0]), for the usage line.
std::string program_name(std::span<const std::string_view> args, std::string_view command_name) {
    std::string_view argv0 = args.empty() ? std::string_view{} : args.front();
    // Trailing slashes are dropped first, so "/usr/bin/quorix/" still yields "quorix". A bare "/"
    // becomes empty and falls back to the command's name.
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

// ---------------------------------------------------------------- the parser

class Parser {
public:
    Parser(const Command& command, std::string bin, const Environment& environment, const Store& store)
        : command_(command), bin_(std::move(bin)), store_(store), defaults_(command.options.size()),
          given_(command.options.size(), false) {
        // Help and version entries take no value and keep an empty default string, which is never
        // stored or shown.
        for (std::size_t i = 0; i < options().size(); ++i) {
            if (takes_value(options()[i])) {
                defaults_[i] = default_value(options()[i], environment);
            }
        }
    }

    std::optional<CliExit> run(std::span<const std::string_view> args) {
        bool trailing = false;
        for (const std::string_view arg : args) {
            if (auto outcome = step(arg, trailing)) {
                return outcome;
            }
        }
        if (auto failure = resolve_pending()) {
            return failure;
        }
        for (std::size_t i = 0; i < options().size(); ++i) {
            if (takes_value(options()[i]) && !given_[i]) {
                if (auto failure = store(i, defaults_[i], Source::default_value)) {
                    return failure;
                }
            }
        }
        return std::nullopt;
    }

private:
    // An option that has been named and is waiting for (or holding) its value.
    struct Pending {
        std::size_t index;
        std::optional<std::string_view> value;
    };

    [[nodiscard]] std::span<const Option> options() const noexcept { return command_.options; }

    static std::string default_value(const Option& option, const Environment& environment) {
        // An empty Environment function is allowed and counts as every variable being unset.
        const auto value = environment ? environment(option.variable) : std::nullopt;
        // A value that is not UTF-8 is ignored for command-line options, but is passed on as it is
        // for environment-only settings, whose store judges the bytes.
        if (value && (valid_utf8(*value) || !is_option(option))) {
            if (option.from_variable == nullptr) {
                return *value;
            }
            // When from_variable returns nullopt for the variable's value, the built-in default is
            // used instead.
            if (auto from_variable = option.from_variable(*value)) {
                return std::move(*from_variable);
            }
        }
        return std::string(option.built_in);
    }

    // ---- tokens

    std::optional<CliExit> step(std::string_view arg, bool& trailing) {
        // After "--", every further argument is an error, since the command takes no positional
        // arguments.
        if (trailing) {
            return unexpected_argument(arg, std::nullopt);
        }
        if (arg == "--") {
            trailing = true;
            return std::nullopt;
        }
        if (arg.starts_with("--")) {
            return long_option(arg.substr(2));
        }
        // A lone "-" is not a flag group. It reaches the positional checks below.
        if (arg.size() > 1 && arg[0] == '-') {
            return short_flags(arg.substr(1));
        }
        // A bare argument becomes the value of the option named just before it, if that option has
        // none yet. With "--port 1 2", the "2" is unexpected.
        if (pending_ && !pending_->value) {
            pending_->value = arg;
            return std::nullopt;
        }
        return unexpected_argument(arg, std::nullopt);
    }

    std::optional<CliExit> long_option(std::string_view rest) {
        const auto eq = rest.find('=');
        const std::string_view name = rest.substr(0, eq);
        const auto index = find_long(name);
        if (!index) {
            return unknown_long_option(name);
        }
        const Option& option = options()[*index];
        // Help and version reject an attached value such as "--help=x".
        if (option.kind != Kind::value) {
            if (eq != std::string_view::npos) {
                return usage_error("unexpected value '" + std::string(rest.substr(eq + 1)) + "' for '" +
                                   option_display(option) + "' found; no more were expected");
            }
            return flag(option);
        }
        if (eq != std::string_view::npos) {
            // "--name=value" is handled at once, and an empty value ("--port=") is passed on as
            // given.
            return react(*index, rest.substr(eq + 1));
        }
        // An earlier option without a value fails here. With "--port --host x", the error names
        // `--port`.
        if (auto failure = resolve_pending()) {
            return failure;
        }
        // The value is not checked yet. The option waits for the next argument, and is checked
        // when another option is met or at the end.
        pending_ = Pending{*index, std::nullopt};
        return std::nullopt;
    }

    std::optional<CliExit> short_flags(std::string_view flags) {
        while (!flags.empty()) {
            // A whole UTF-8 character when one starts here, else one byte.
            const std::string_view c =
                flags.substr(0, std::max<std::size_t>(1, utf8_character_length(flags)));
            flags.remove_prefix(c.size());
            const auto index = c.size() == 1 ? find_short(c[0]) : std::nullopt;
            if (!index) {
                std::string arg = "-";
                arg += c;
                return unexpected_argument(arg, std::nullopt);
            }
            // "-hV" stops at the first flag, so only help is given.
            if (auto outcome = flag(options()[*index])) {
                return outcome;
            }
        }
        return std::nullopt;
    }

    // Help and version end the parse, once an option named before them has
    // been checked.
    std::optional<CliExit> flag(const Option& option) {
        if (auto failure = resolve_pending()) {
            return failure;
        }
        if (option.kind == Kind::help) {
            return CliExit{CliExit::Stream::out, help_screen(), 0};
        }
        return CliExit{CliExit::Stream::out,
                       std::string(command_.name) + " " + std::string(command_.version) + "\n", 0};
    }

    std::optional<CliExit> resolve_pending() {
        if (!pending_) {
            return std::nullopt;
        }
        const Pending pending = *pending_;
        // Cleared before `react`, which itself calls resolve_pending; this keeps the same value
        // from being handled twice.
        pending_.reset();
        if (!pending.value) {
            return plain_error("a value is required for '" + option_display(options()[pending.index]) +
                               "' but none was supplied");
        }
        return react(pending.index, *pending.value);
    }

    // ---- values

    // A value given on the command line: checks for repetition, then the value.
    std::optional<CliExit> react(std::size_t index, std::string_view value) {
        if (auto failure = resolve_pending()) {
            return failure;
        }
        // Checked before the value itself, so "--port 1 --port x" reports the repetition rather
        // than a bad value.
        if (given_[index]) {
            return usage_error("the argument '" + option_display(options()[index]) +
                               "' cannot be used multiple times");
        }
        if (!valid_utf8(value)) {
            return usage_error("invalid UTF-8 was detected");
        }
        // Marked as given before the store runs, so at the end the option's default is not stored
        // as well.
        given_[index] = true;
        return store(index, value, Source::given);
    }

    // A value, given or default, into the settings.
    std::optional<CliExit> store(std::size_t index, std::string_view value, Source source) {
        // A refusal is reported as "invalid value" with exit status 2, on standard error.
        if (auto refusal = store_(index, value, source)) {
            return invalid_value(options()[index], value, *refusal);
        }
        return std::nullopt;
    }

    [[nodiscard]] std::optional<std::size_t> find_long(std::string_view name) const {
        return find([name](const Option& o) { return is_option(o) && o.long_name == name; });
    }

    [[nodiscard]] std::optional<std::size_t> find_short(char c) const {
        return find([c](const Option& o) { return o.short_name == c; });
    }

    template <class Predicate> [[nodiscard]] std::optional<std::size_t> find(Predicate predicate) const {
        const auto it = std::find_if(options().begin(), options().end(), predicate);
        if (it == options().end()) {
            return std::nullopt;
        }
        // The index into the table, which is also the index the store receives.
        return static_cast<std::size_t>(it - options().begin());
    }

    // ---- errors

    [[nodiscard]] CliExit usage_error(const std::string& message) const {
        return command_line::usage_error(bin_, message);
    }

    [[nodiscard]] CliExit unexpected_argument(std::string_view arg,
                                              const std::optional<std::string>& tip) const {
        std::string message = "unexpected argument '" + std::string(arg) + "' found";
        if (tip) {
            message += "\n\n  tip: a similar argument exists: '" + *tip + "'";
        }
        return usage_error(message);
    }

    // An unknown --name, with the known option most like it as a tip.
    [[nodiscard]] CliExit unknown_long_option(std::string_view name) const {
        std::optional<std::string> tip;
        // A candidate must score above 0.7 to be suggested. A tie with the current best replaces
        // it, so the later option in the table wins.
        double best_score = 0.7;
        for (const auto& option : options()) {
            if (!is_option(option)) {
                continue;
            }
            const double score = jaro(name, option.long_name);
            // `>=` after the first: on a tie the later candidate wins.
            if (tip ? score >= best_score : score > best_score) {
                tip = "--" + std::string(option.long_name);
                best_score = score;
            }
        }
        std::string arg = "--";
        arg += name;
        return unexpected_argument(arg, tip);
    }

    // ---- help

    [[nodiscard]] std::string help_screen() const {
        std::size_t widest = 0;
        for (const auto& option : options()) {
            if (is_option(option)) {
                widest = std::max(widest, option_display(option).size());
            }
        }
        // Two spaces of indentation, the short-flag column, the entry, two spaces.
        const std::size_t column = 2 + 4 + widest + 2;

        std::string out(command_.about);
        out += "\n\n";
        out += usage_line(bin_);
        out += "\nOptions:\n";
        for (std::size_t i = 0; i < options().size(); ++i) {
            if (is_option(options()[i])) {
                append_help_entry(out, options()[i], defaults_[i], column);
            }
        }
        return out;
    }

    // One option's entry: flags, then its help lines from `column` on.
    static void append_help_entry(std::string& out, const Option& option, std::string_view default_value,
                                  std::size_t column) {
        std::string line = "  ";
        if (option.short_name != 0) {
            line += '-';
            line += option.short_name;
            line += ", ";
        } else {
            line += "    ";
        }
        line += option_display(option);
        // Pads the flags out to the help column. No entry is longer than `column`, because
        // `widest` covers every option.
        line.resize(column, ' ');
        std::size_t lines = 0;
        for (const auto help : option.help) {
            if (help.empty()) {
                continue;
            }
            // Further help lines start on a new line, indented to the column; empty help strings
            // are skipped entirely.
            if (lines++ > 0) {
                line += '\n';
                line.append(column, ' ');
            }
            line += help;
        }
        if (option.kind == Kind::value) {
            // The default goes at the end of the last help line and shows the environment's value
            // when that was used. An empty default prints as "[default: ]".
            line += " [default: " + display_default(default_value) + "]";
        }
        out += line;
        out += '\n';
    }

    const Command& command_;
    std::string bin_;
    const Store& store_;
    std::vector<std::string> defaults_; // of the settings with a value
    std::vector<bool> given_;
    std::optional<Pending> pending_;
};

} // namespace

std::optional<CliExit> parse(const Command& command, std::span<const std::string_view> args,
                             const Environment& environment, const Store& store) {
    Parser parser(command, program_name(args, command.name), environment, store);
    // argv[0] only names the program; parsing starts after it.
    return parser.run(args.empty() ? args : args.subspan(1));
}

CliExit invalid_value(const Option& option, std::string_view value, std::string_view reason) {
    return plain_error("invalid value '" + std::string(value) + "' for '" + option_display(option) +
                       "': " + std::string(reason));
}

CliExit cannot_be_used_with(const Command& command, std::span<const std::string_view> args,
                            const Option& option, const Option& other) {
    // Exit status 2, with the usage line naming the program as `parse` would.
    return usage_error(program_name(args, command.name), "the argument '" + option_display(option) +
                                                             "' cannot be used with " +
                                                             option_display(other));
}

} // namespace quorix::command_line

namespace quorix {

std::optional<std::string> process_environment(const char* name) {
    // The value is copied into a new string, and a variable that is unset gives nullopt.
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

} // namespace quorix
