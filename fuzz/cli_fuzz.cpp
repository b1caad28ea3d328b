// The command-line parser on any arguments and environment: it either yields
// settings that come from an argument or from the environment's default, or
// ends with help or version (status 0, standard output) or a usage error
// (status 2, standard error) in the fixed frame.
//
// Input: the environment as NAME=value lines up to the first NUL byte, then
// the arguments (the program name first) separated by NUL bytes.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "main/cli.hpp"
#include "text.hpp"

namespace {

using quorix::Cli;
using quorix::CliExit;

struct Input {
    std::vector<std::pair<std::string, std::string>> environment;
    std::vector<std::string_view> args;
};

Input split(std::string_view bytes) {
    Input input;
    const auto nul = bytes.find('\0');
    std::string_view env = bytes.substr(0, nul);
    while (!env.empty()) {
        const auto end = env.find('\n');
        const auto line = env.substr(0, end);
        env.remove_prefix(end == std::string_view::npos ? env.size() : end + 1);
        const auto eq = line.find('=');
        if (eq != std::string_view::npos) {
            input.environment.emplace_back(line.substr(0, eq), line.substr(eq + 1));
        }
    }
    if (nul == std::string_view::npos) {
        input.args.emplace_back("quorix");
        return input;
    }
    std::string_view rest = bytes.substr(nul + 1);
    for (;;) {
        const auto end = rest.find('\0');
        input.args.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return input;
}

// The environment's value as the parser may take it: set and UTF-8.
std::optional<std::string> variable(const Input& input, std::string_view name) {
    std::optional<std::string> found;
    for (const auto& [key, value] : input.environment) {
        if (key == name) {
            found = value; // the last assignment wins
        }
    }
    if (found && !fuzz::valid_utf8(*found)) {
        return std::nullopt;
    }
    return found;
}

// PORT read as optional '+', digits, at most 65535; anything else is 3030.
std::uint16_t port_default(const std::optional<std::string>& text) {
    if (!text) {
        return 3030;
    }
    // An optional '+', then the digits of an unsigned 16-bit number, read by
    // the standard library rather than by a copy of the parser's loop.
    std::string_view digits = *text;
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    std::uint16_t value = 0;
    const auto* const last = digits.data() + digits.size();
    const auto [end, ec] = std::from_chars(digits.data(), last, value);
    return !digits.empty() && ec == std::errc() && end == last ? value : 3030;
}

// The values given to `--name` on the command line, in either form.
std::vector<std::string_view> given(const Input& input, std::string_view name) {
    std::vector<std::string_view> values;
    const std::string option = "--" + std::string(name);
    for (std::size_t i = 1; i < input.args.size(); ++i) {
        const auto arg = input.args[i];
        if (arg == option && i + 1 < input.args.size()) {
            values.push_back(input.args[i + 1]);
        } else if (arg.starts_with(option + "=")) {
            values.push_back(arg.substr(option.size() + 1));
        }
    }
    return values;
}

bool mentions(const Input& input, std::string_view word) {
    for (std::size_t i = 1; i < input.args.size(); ++i) {
        if (input.args[i].find(word) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

void check_settings(const Input& input, const Cli& cli) {
    const auto host = variable(input, "HOST").value_or("127.0.0.1");
    const auto db_path = variable(input, "DB_PATH").value_or("app.db");
    const auto port = port_default(variable(input, "PORT"));
    if (!mentions(input, "host")) {
        FUZZ_CHECK(cli.host == host);
    }
    if (!mentions(input, "db-path")) {
        FUZZ_CHECK(cli.db_path == db_path);
    }
    if (!mentions(input, "port")) {
        FUZZ_CHECK(cli.port == port);
    }
    // Any other value was typed as an option's value.
    const auto typed = [&](std::string_view name, auto&& matches) {
        for (const auto value : given(input, name)) {
            if (matches(value)) {
                return true;
            }
        }
        return false;
    };
    FUZZ_CHECK(cli.host == host || typed("host", [&](std::string_view v) { return v == cli.host; }));
    FUZZ_CHECK(cli.db_path == db_path ||
               typed("db-path", [&](std::string_view v) { return v == cli.db_path; }));
    FUZZ_CHECK(cli.port == port || typed("port", [&](std::string_view v) {
                   std::string_view digits = v;
                   // A signed number: "-0" and "-000" are zero too.
                   const bool minus = digits.starts_with('-');
                   if (digits.starts_with('+') || minus) {
                       digits.remove_prefix(1);
                   }
                   digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
                   return (!minus && digits == std::to_string(cli.port)) || (digits.empty() && cli.port == 0);
               }));
}

void check_exit(const Input& input, const CliExit& exit) {
    FUZZ_CHECK(!exit.text.empty() && exit.text.back() == '\n');
    if (exit.status == 0) {
        FUZZ_CHECK(exit.stream == CliExit::Stream::out);
        if (exit.text == "quorix 0.1\n") {
            return;
        }
        FUZZ_CHECK(exit.text.starts_with("A web api server for vantor off-blockchain state management\n\n"
                                         "Usage: "));
        // Defaults never break the screen's lines.
        const auto name = input.args.front();
        if (name.find('\n') == std::string_view::npos) {
            std::size_t lines = 0;
            for (const char c : exit.text) {
                lines += c == '\n' ? 1 : 0;
            }
            FUZZ_CHECK(lines == 14);
        }
        return;
    }
    FUZZ_CHECK(exit.status == 2);
    FUZZ_CHECK(exit.stream == CliExit::Stream::err);
    FUZZ_CHECK(exit.text.starts_with("error: "));
    FUZZ_CHECK(exit.text.ends_with("\n\nFor more information, try '--help'.\n"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = split(std::string_view(reinterpret_cast<const char*>(data), size));
    const quorix::Environment environment = [&input](const char* name) -> std::optional<std::string> {
        std::optional<std::string> found;
        for (const auto& [key, value] : input.environment) {
            if (key == name) {
                found = value;
            }
        }
        return found;
    };
    const auto result = quorix::parse_cli(std::span<const std::string_view>(input.args), environment);
    if (result) {
        check_settings(input, *result);
    } else {
        check_exit(input, result.error());
    }
    const auto again = quorix::parse_cli(std::span<const std::string_view>(input.args), environment);
    FUZZ_CHECK(again.has_value() == result.has_value());
    if (result) {
        FUZZ_CHECK(again->host == result->host && again->port == result->port &&
                   again->db_path == result->db_path);
    } else {
        FUZZ_CHECK(again.error().text == result.error().text &&
                   again.error().status == result.error().status);
    }
    return 0;
}
