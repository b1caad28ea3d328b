#include "cli.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include <cli_common/json/utf8.hpp>

namespace quorix {
namespace {

using cli_common::json::valid_utf8;

constexpr std::string_view command_name = "quorix";
constexpr std::string_view version_text = "0.1";
constexpr std::string_view about = "A web api server for vantor off-blockchain state management";
constexpr std::string_view more_info = "For more information, try '--help'.\n";

enum class Id { host, port, db_path, help, version };

// The command's options in help-screen order. Options without a value name are
// flags that end the parse (help, version).
struct OptionInfo {
    Id id;
    char short_name; // 0: none
    std::string_view long_name;
    std::string_view value_name; // empty: flag
    std::array<std::string_view, 3> help;
};

constexpr std::array<OptionInfo, 5> options{{
    {Id::host,
     0,
     "host",
     "HOST",
     {"Host to run the server on", "The environment variable HOST can also be used to set this value.",
      "If not set, defaults to '127.0.0.1'."}},
    {Id::port, 0, "port", "PORT", {"Port to run the server on", {}, {}}},
    {Id::db_path,
     0,
     "db-path",
     "DB_PATH",
     {"Path to the database file", "The environment variable DB_PATH can also be used to set this value.",
      "If not set, defaults to 'app.db'."}},
    {Id::help, 'h', "help", {}, {"Print help", {}, {}}},
    {Id::version, 'V', "version", {}, {"Print version", {}, {}}},
}};

constexpr std::size_t value_options = 3; // host, port, db-path carry a value and a default

// ---------------------------------------------------------------- text helpers

// Decodes one UTF-8 sequence at `i`; returns the code point and advances `i`,
// or nullopt for an ill-formed sequence.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1F;
        min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0F;
        min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07;
        min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (i + length > s.size()) {
        return std::nullopt;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            return std::nullopt;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return std::nullopt;
    }
    i += length;
    return cp;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

void append_hex_escape(std::string& out, char32_t c) {
    std::array<char, 8> digits{};
    auto [end, ec] =
        std::to_chars(digits.data(), digits.data() + digits.size(), static_cast<unsigned>(c), 16);
    (void)ec;
    out += "\\u{";
    out.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
    out += '}';
}

// A default shown in the help screen: as is, or, when it contains white
// space, in double quotes with quotes, backslashes and control characters
// escaped.
std::string display_default(std::string_view value) {
    bool quote = false;
    for (std::size_t i = 0; i < value.size();) {
        const auto cp = next_code_point(value, i);
        if (cp && is_white_space(*cp)) {
            quote = true;
            break;
        }
        if (!cp) {
            ++i;
        }
    }
    if (!quote) {
        return std::string(value);
    }
    std::string out = "\"";
    for (std::size_t i = 0; i < value.size();) {
        const std::size_t start = i;
        const auto cp = next_code_point(value, i);
        if (!cp) {
            out += value[i++];
            continue;
        }
        switch (*cp) {
        case U'\0':
            out += "\\0";
            break;
        case U'\t':
            out += "\\t";
            break;
        case U'\r':
            out += "\\r";
            break;
        case U'\n':
            out += "\\n";
            break;
        case U'\\':
            out += "\\\\";
            break;
        case U'"':
            out += "\\\"";
            break;
        default:
            if (*cp < 0x20 || (*cp >= 0x7F && *cp < 0xA0)) {
                append_hex_escape(out, *cp);
            } else {
                out.append(value.substr(start, i - start));
            }
        }
    }
    out += '"';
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
        const double score = jaro(name, option.long_name);
        // `>=` after the first: on a tie the later candidate wins.
        if (best ? score >= best_score : score > best_score) {
            best = option.long_name;
            best_score = score;
        }
    }
    return best;
}

// ---------------------------------------------------------------- numbers

// A signed 64-bit decimal: optional sign, then digits. Errors carry the text
// of the standard integer parser.
tl::expected<std::int64_t, std::string> parse_i64(std::string_view text) {
    if (text.empty()) {
        return tl::make_unexpected(std::string("cannot parse integer from empty string"));
    }
    bool negative = false;
    std::string_view digits = text;
    if (text[0] == '+' || text[0] == '-') {
        if (text.size() == 1) {
            return tl::make_unexpected(std::string("invalid digit found in string"));
        }
        negative = text[0] == '-';
        digits.remove_prefix(1);
    }
    std::int64_t result = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return tl::make_unexpected(std::string("invalid digit found in string"));
        }
        const int digit = c - '0';
        if (negative) {
            if (result < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
                return tl::make_unexpected(std::string("number too small to fit in target type"));
            }
            result = result * 10 - digit;
        } else {
            if (result > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
                return tl::make_unexpected(std::string("number too large to fit in target type"));
            }
            result = result * 10 + digit;
        }
    }
    return result;
}

// An unsigned 16-bit decimal: optional '+', then digits.
std::optional<std::uint16_t> parse_u16(std::string_view text) {
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint32_t result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        result = result * 10 + static_cast<std::uint32_t>(c - '0');
        if (result > 65535) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint16_t>(result);
}

// ---------------------------------------------------------------- the parser

std::string option_display(const OptionInfo& option) {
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
        defaults_[0] = text_variable(environment, "HOST").value_or("127.0.0.1");
        const auto port_text = text_variable(environment, "PORT").value_or("3030");
        defaults_[1] = std::to_string(parse_u16(port_text).value_or(3030));
        defaults_[2] = text_variable(environment, "DB_PATH").value_or("app.db");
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
        Cli cli;
        cli.host = values_[0].value_or(defaults_[0]);
        cli.db_path = values_[2].value_or(defaults_[2]);
        // The default and a given value are both plain decimal numbers in range by now.
        cli.port = parse_u16(values_[1].value_or(defaults_[1])).value_or(3030);
        return cli;
    }

private:
    // An option that has been named and is waiting for (or holding) its value.
    struct Pending {
        const OptionInfo* option;
        std::optional<std::string_view> value;
    };

    static std::optional<std::string> text_variable(const Environment& environment, const char* name) {
        auto value = environment ? environment(name) : std::nullopt;
        if (value && !valid_utf8(*value)) {
            return std::nullopt;
        }
        return value;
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

    std::optional<CliExit> positional(std::string_view arg) {
        (void)resolve_pending();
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
        if (option->value_name.empty()) {
            if (eq != std::string_view::npos) {
                (void)resolve_pending();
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
        std::size_t i = 0;
        while (i < flags.size()) {
            const std::size_t start = i;
            if (!next_code_point(flags, i)) {
                i = start + 1;
            }
            const std::string_view c = flags.substr(start, i - start);
            const auto* option = c.size() == 1 ? find_short(c[0]) : nullptr;
            if (option == nullptr) {
                (void)resolve_pending();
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
        if (option.id == Id::help) {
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

    // Stores an option's value: checks for repetition, then the value.
    std::optional<CliExit> react(const OptionInfo& option, std::string_view value) {
        if (auto failure = resolve_pending()) {
            return failure;
        }
        const auto index = static_cast<std::size_t>(option.id);
        if (values_[index]) {
            return usage_error("the argument '" + option_display(option) + "' cannot be used multiple times");
        }
        if (!valid_utf8(value)) {
            return usage_error("invalid UTF-8 was detected");
        }
        if (option.id == Id::port) {
            const auto number = parse_i64(value);
            std::optional<std::string> reason;
            if (!number) {
                reason = number.error();
            } else if (*number < 0 || *number > 65535) {
                reason = std::to_string(*number) + " is not in 0..=65535";
            }
            if (reason) {
                return plain_error("invalid value '" + std::string(value) + "' for '" +
                                   option_display(option) + "': " + *reason);
            }
            // Kept as the number it was read as: "-0" is port 0.
            values_[index] = std::to_string(*number);
            return std::nullopt;
        }
        values_[index] = std::string(value);
        return std::nullopt;
    }

    static const OptionInfo* find_long(std::string_view name) {
        const auto it = std::find_if(options.begin(), options.end(),
                                     [&](const OptionInfo& o) { return o.long_name == name; });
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
            widest = std::max(widest, option_display(option).size());
        }
        // Two spaces of indentation, the short-flag column, the entry, two spaces.
        const std::size_t column = 2 + 4 + widest + 2;

        std::string out(about);
        out += "\n\n";
        out += usage();
        out += "\nOptions:\n";
        for (std::size_t i = 0; i < options.size(); ++i) {
            const auto& option = options[i];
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
            if (i < value_options) {
                line += " [default: " + display_default(defaults_[i]) + "]";
            }
            out += line;
            out += '\n';
        }
        return out;
    }

    std::string bin_;
    std::array<std::string, value_options> defaults_;
    std::array<std::optional<std::string>, value_options> values_;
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
