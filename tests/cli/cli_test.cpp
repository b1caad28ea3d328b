// Settings from the command line and the environment: the help screen, the
// version line, every usage error with its text and exit status, and the
// environment defaults.

#include "main/cli.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorix {
namespace {

using Env = std::map<std::string, std::string>;

Environment fake_environment(Env env) {
    return [env = std::move(env)](const char* name) -> std::optional<std::string> {
        const auto it = env.find(name);
        if (it == env.end()) {
            return std::nullopt;
        }
        return it->second;
    };
}

tl::expected<Cli, CliExit> parse(std::vector<std::string_view> args, Env env = {}) {
    args.insert(args.begin(), "quorix");
    return parse_cli(std::span<const std::string_view>(args), fake_environment(std::move(env)));
}

const std::string default_help =
    "A web api server for vantor off-blockchain state management\n"
    "\n"
    "Usage: quorix [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --host <HOST>        Host to run the server on\n"
    "                           The environment variable HOST can also be used to "
    "set this value.\n"
    "                           If not set, defaults to '127.0.0.1'. [default: "
    "127.0.0.1]\n"
    "      --port <PORT>        Port to run the server on [default: 3030]\n"
    "      --db-path <DB_PATH>  Path to the database file\n"
    "                           The environment variable DB_PATH can also be used "
    "to set this value.\n"
    "                           If not set, defaults to 'app.db'. [default: app.db]\n"
    "  -h, --help               Print help\n"
    "  -V, --version            Print version\n";

std::string replace(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

void expect_exit(const tl::expected<Cli, CliExit>& result, CliExit::Stream stream, const std::string& text,
                 int status) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, text);
    EXPECT_EQ(result.error().status, status);
    EXPECT_EQ(result.error().stream, stream);
}

TEST(CliHelp, HelpScreenByteForByteWithBothSpellings) {
    for (const auto* flag : {"-h", "--help"}) {
        SCOPED_TRACE(flag);
        expect_exit(parse({flag}), CliExit::Stream::out, default_help, 0);
    }
}

TEST(CliHelp, ShowsDefaultsFromTheEnvironment) {
    const auto help = parse({"--help"}, {{"PORT", "8080"}, {"HOST", "0.0.0.0"}, {"DB_PATH", "/tmp/x.db"}});
    std::string expected = replace(default_help, "[default: 3030]", "[default: 8080]");
    expected = replace(expected, "[default: 127.0.0.1]", "[default: 0.0.0.0]");
    expected = replace(expected, "[default: app.db]", "[default: /tmp/x.db]");
    expect_exit(help, CliExit::Stream::out, expected, 0);
}

TEST(CliHelp, QuotesDefaultsContainingWhiteSpace) {
    struct Case {
        std::string db_path;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"my app.db", "\"my app.db\""},
        {"a \"b\" \\c", "\"a \\\"b\\\" \\\\c\""},
        {"tab\there", "\"tab\\there\""},
        {"line\nend", "\"line\\nend\""},
        {"no\\space\"", "no\\space\""}, // without white space: shown as is
        {"", ""},
        // White space beyond ASCII quotes too; controls are escaped, other characters kept.
        {"a\vb", "\"a\\u{b}b\""},
        {"next\xC2\x85line", "\"next\\u{85}line\""}, // U+0085
        {"no\xC2\xA0"
         "break",
         "\"no\xC2\xA0"
         "break\""},                                                // U+00A0
        {"thin\xE2\x80\x89space", "\"thin\xE2\x80\x89space\""},     // U+2009
        {"ideographic\xE3\x80\x80", "\"ideographic\xE3\x80\x80\""}, // U+3000
        {"del \x7F\x01", "\"del \\u{7f}\\u{1}\""},
        // Not white space: shown as is.
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"zero\xE2\x80\x8Bwidth", "zero\xE2\x80\x8Bwidth"}, // U+200B
        {"ctl\x1B", "ctl\x1B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.db_path);
        const auto help = parse({"-h"}, {{"DB_PATH", c.db_path}});
        ASSERT_FALSE(help.has_value());
        EXPECT_NE(help.error().text.find("If not set, defaults to 'app.db'. [default: " + c.shown + "]\n"),
                  std::string::npos)
            << help.error().text;
    }
}

TEST(CliHelp, UsageNamesTheProgramFileWithoutDirectories) {
    const std::vector<std::string_view> args = {"/usr/local/bin/qx", "--help"};
    const auto help = parse_cli(std::span<const std::string_view>(args), fake_environment({}));
    ASSERT_FALSE(help.has_value());
    EXPECT_EQ(help.error().text, replace(default_help, "Usage: quorix", "Usage: qx"));

    const std::vector<std::string_view> bad = {"./bin/qx", "--nope"};
    const auto error = parse_cli(std::span<const std::string_view>(bad), fake_environment({}));
    ASSERT_FALSE(error.has_value());
    EXPECT_NE(error.error().text.find("\nUsage: qx [OPTIONS]\n"), std::string::npos);
}

TEST(CliHelp, VersionLine) {
    for (const auto* flag : {"-V", "--version"}) {
        SCOPED_TRACE(flag);
        expect_exit(parse({flag}), CliExit::Stream::out, "quorix 0.1\n", 0);
    }
}

TEST(CliHelp, FirstFlagInArgumentOrderWins) {
    struct Case {
        std::vector<std::string_view> args;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"-hV"}, default_help},
        {{"-Vh"}, "quorix 0.1\n"},
        {{"--version", "--help"}, "quorix 0.1\n"},
        {{"--port", "80", "--help", "--bogus"}, default_help},
        {{"--help", "--port", "abc"}, default_help},
    };
    for (const auto& c : cases) {
        const auto result = parse(c.args);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, c.text);
        EXPECT_EQ(result.error().status, 0);
    }
}

// ------------------------------------------------------------------ errors

const std::string usage_block = "\n\nUsage: quorix [OPTIONS]\n\nFor more information, try '--help'.\n";
const std::string info_block = "\n\nFor more information, try '--help'.\n";

TEST(CliErrors, EachErrorWithItsTextAndStatus2) {
    struct Case {
        std::vector<std::string_view> args;
        std::string text;
    };
    const std::vector<Case> cases = {
        // unknown arguments, positionals and anything after "--"
        {{"--foo"}, "error: unexpected argument '--foo' found" + usage_block},
        {{"--foo=bar"}, "error: unexpected argument '--foo' found" + usage_block},
        {{"-x"}, "error: unexpected argument '-x' found" + usage_block},
        {{"-hx"}, ""}, // help comes first: checked below
        {{"-xh"}, "error: unexpected argument '-x' found" + usage_block},
        {{"foo"}, "error: unexpected argument 'foo' found" + usage_block},
        {{"-"}, "error: unexpected argument '-' found" + usage_block},
        // a short flag is one character: a whole UTF-8 sequence, or one byte
        {{"-\xC3\xA9h"}, "error: unexpected argument '-\xC3\xA9' found" + usage_block},
        {{"-\xC3h"}, "error: unexpected argument '-\xC3' found" + usage_block},
        {{"-h\xFF"}, ""},
        {{"--", "--host"}, "error: unexpected argument '--host' found" + usage_block},
        {{"--port", "80", "extra"}, "error: unexpected argument 'extra' found" + usage_block},
        {{"--port", "abc", "--foo"}, "error: unexpected argument '--foo' found" + usage_block},
        // similar option names get a tip
        {{"--hots"},
         "error: unexpected argument '--hots' found\n\n  tip: a similar argument exists: '--host'" +
             usage_block},
        {{"--prot", "1"},
         "error: unexpected argument '--prot' found\n\n  tip: a similar argument exists: '--port'" +
             usage_block},
        {{"--db_path=x"},
         "error: unexpected argument '--db_path' found\n\n  tip: a similar argument exists: '--db-path'" +
             usage_block},
        {{"--versio"},
         "error: unexpected argument '--versio' found\n\n  tip: a similar argument exists: '--version'" +
             usage_block},
        // missing values
        {{"--port"}, "error: a value is required for '--port <PORT>' but none was supplied" + info_block},
        {{"--host"}, "error: a value is required for '--host <HOST>' but none was supplied" + info_block},
        {{"--db-path"},
         "error: a value is required for '--db-path <DB_PATH>' but none was supplied" + info_block},
        {{"--port", "--host", "x"},
         "error: a value is required for '--port <PORT>' but none was supplied" + info_block},
        {{"--host", "-h"},
         "error: a value is required for '--host <HOST>' but none was supplied" + info_block},
        {{"--host", "--"},
         "error: a value is required for '--host <HOST>' but none was supplied" + info_block},
        {{"--port", "-1"}, "error: unexpected argument '-1' found" + usage_block},
        // invalid port values
        {{"--port", "abc"},
         "error: invalid value 'abc' for '--port <PORT>': invalid digit found in string" + info_block},
        {{"--port=abc"},
         "error: invalid value 'abc' for '--port <PORT>': invalid digit found in string" + info_block},
        {{"--port", "+"},
         "error: invalid value '+' for '--port <PORT>': invalid digit found in string" + info_block},
        {{"--port", " 80"},
         "error: invalid value ' 80' for '--port <PORT>': invalid digit found in string" + info_block},
        {{"--port=+-1"},
         "error: invalid value '+-1' for '--port <PORT>': invalid digit found in string" + info_block},
        {{"--port=-"},
         "error: invalid value '-' for '--port <PORT>': invalid digit found in string" + info_block},
        {{"--port=0x10"},
         "error: invalid value '0x10' for '--port <PORT>': invalid digit found in string" + info_block},
        {{"--port=80x99999999999999999999"},
         "error: invalid value '80x99999999999999999999' for '--port <PORT>': invalid digit found in string" +
             info_block},
        // digits beyond the range are found before what follows them
        {{"--port=99999999999999999999x"},
         "error: invalid value '99999999999999999999x' for '--port <PORT>': number too large to fit in "
         "target "
         "type" +
             info_block},
        {{"--port", "70000"},
         "error: invalid value '70000' for '--port <PORT>': 70000 is not in 0..=65535" + info_block},
        {{"--port=-1"}, "error: invalid value '-1' for '--port <PORT>': -1 is not in 0..=65535" + info_block},
        {{"--port", "065536"},
         "error: invalid value '065536' for '--port <PORT>': 65536 is not in 0..=65535" + info_block},
        {{"--port", "9223372036854775808"},
         "error: invalid value '9223372036854775808' for '--port <PORT>': number too large to fit in target "
         "type" +
             info_block},
        {{"--port=-9223372036854775809"},
         "error: invalid value '-9223372036854775809' for '--port <PORT>': number too small to fit in target "
         "type" +
             info_block},
        {{"--port="},
         "error: invalid value '' for '--port <PORT>': cannot parse integer from empty string" + info_block},
        {{"--port", ""},
         "error: invalid value '' for '--port <PORT>': cannot parse integer from empty string" + info_block},
        {{"--port", "abc", "--port", "1"},
         "error: invalid value 'abc' for '--port <PORT>': invalid digit found in string" + info_block},
        // repeated options, with and without '='
        {{"--port", "1", "--port", "2"},
         "error: the argument '--port <PORT>' cannot be used multiple times" + usage_block},
        {{"--host=a", "--host", "b"},
         "error: the argument '--host <HOST>' cannot be used multiple times" + usage_block},
        {{"--db-path", "a", "--db-path=b"},
         "error: the argument '--db-path <DB_PATH>' cannot be used multiple times" + usage_block},
        {{"--port", "1", "--port", "abc"},
         "error: the argument '--port <PORT>' cannot be used multiple times" + usage_block},
        // values that are not UTF-8
        {{"--host=\xFF"}, "error: invalid UTF-8 was detected" + usage_block},
        {{"--db-path", "\xC3("}, "error: invalid UTF-8 was detected" + usage_block},
        // a flag given a value
        {{"--help=yes"},
         "error: unexpected value 'yes' for '--help' found; no more were expected" + usage_block},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto arg : c.args) {
            joined += '[';
            joined += arg;
            joined += ']';
        }
        SCOPED_TRACE(joined);
        const auto result = parse(c.args);
        ASSERT_FALSE(result.has_value());
        if (c.text.empty()) {
            EXPECT_EQ(result.error().text, default_help);
            continue;
        }
        EXPECT_EQ(result.error().text, c.text);
        EXPECT_EQ(result.error().status, 2);
        EXPECT_EQ(result.error().stream, CliExit::Stream::err);
    }
}

// ------------------------------------------------------------------ values

TEST(CliValues, BuiltInDefaultsWithoutEnvironment) {
    const auto cli = parse({});
    ASSERT_TRUE(cli.has_value());
    EXPECT_EQ(cli->host, "127.0.0.1");
    EXPECT_EQ(cli->port, 3030);
    EXPECT_EQ(cli->db_path, "app.db");
}

TEST(CliValues, EnvironmentPortDefaults) {
    struct Case {
        std::string port;
        std::uint16_t expected;
    };
    const std::vector<Case> cases = {
        {"8080", 8080},
        {"+080", 80},
        {"0", 0},
        {"65535", 65535},
        {"abc", 3030},
        {"70000", 3030},
        {"-1", 3030},
        {"", 3030},
        {"+", 3030},
        {"-0", 3030},
        {" 80", 3030},
        {"+-1", 3030},
        {"++1", 3030},
        {"0x10", 3030},
        {"80 ", 3030},
        {"99999999999999999999", 3030},
        // Leading zeros do not count towards the size, however many there are.
        {"0000000000000000000000000000000000000000000000000000000000002", 2},
        {"000000000000000000000000000000", 0},
        {"+00000000000000000000000000000065535", 65535},
        {"00000000000000000000000000000065536", 3030},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("PORT=" + c.port);
        const auto cli = parse({}, {{"PORT", c.port}});
        ASSERT_TRUE(cli.has_value());
        EXPECT_EQ(cli->port, c.expected);
    }
    // The help screen shows the number, not the text.
    const auto help = parse({"-h"}, {{"PORT", "+080"}});
    ASSERT_FALSE(help.has_value());
    EXPECT_NE(help.error().text.find("[default: 80]\n"), std::string::npos);
}

TEST(CliValues, EnvironmentTextDefaults) {
    const auto cli = parse({}, {{"HOST", "localhost"}, {"DB_PATH", "/data/tasks.db"}});
    ASSERT_TRUE(cli.has_value());
    EXPECT_EQ(cli->host, "localhost");
    EXPECT_EQ(cli->db_path, "/data/tasks.db");

    // Empty values count as set; values that are not valid UTF-8 do not.
    const auto empty = parse({}, {{"HOST", ""}, {"DB_PATH", ""}});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->host, "");
    EXPECT_EQ(empty->db_path, "");

    const auto invalid = parse({}, {{"HOST", "h\xff"}, {"DB_PATH", "\xc3("}, {"PORT", "80\xff"}});
    ASSERT_TRUE(invalid.has_value());
    EXPECT_EQ(invalid->host, "127.0.0.1");
    EXPECT_EQ(invalid->db_path, "app.db");
    EXPECT_EQ(invalid->port, 3030);
}

TEST(CliValues, CommandLineWinsOverEnvironment) {
    const Env env = {{"HOST", "envhost"}, {"PORT", "9090"}, {"DB_PATH", "env.db"}};
    struct Case {
        std::vector<std::string_view> args;
        Cli expected;
    };
    const std::vector<Case> cases = {
        {{"--port", "8080"}, {"envhost", 8080, "env.db"}},
        {{"--port=8080", "--host=0.0.0.0", "--db-path=x.db"}, {"0.0.0.0", 8080, "x.db"}},
        {{"--db-path", "y.db", "--host", "::1"}, {"::1", 9090, "y.db"}},
        {{"--host="}, {"", 9090, "env.db"}},
        {{"--db-path", ""}, {"envhost", 9090, ""}},
        {{"--host", "-"}, {"-", 9090, "env.db"}},
        {{"--port", "+080"}, {"envhost", 80, "env.db"}},
        {{"--port", "0"}, {"envhost", 0, "env.db"}},
        {{"--port=+0"}, {"envhost", 0, "env.db"}},
        {{"--port", "65535"}, {"envhost", 65535, "env.db"}},
        {{"--port", "000000000000000000000000000000008080"}, {"envhost", 8080, "env.db"}},
        // Read as a signed number: a minus sign on zero is still port 0.
        {{"--port=-0"}, {"envhost", 0, "env.db"}},
        {{"--port=-0000000000000000000000000000000"}, {"envhost", 0, "env.db"}},
        {{"--host", "a=b"}, {"a=b", 9090, "env.db"}},
        {{"--host=a=b"}, {"a=b", 9090, "env.db"}},
        {{"--"}, {"envhost", 9090, "env.db"}},
    };
    for (const auto& c : cases) {
        const auto cli = parse(c.args, env);
        ASSERT_TRUE(cli.has_value()) << cli.error().text;
        EXPECT_EQ(cli->host, c.expected.host);
        EXPECT_EQ(cli->port, c.expected.port);
        EXPECT_EQ(cli->db_path, c.expected.db_path);
    }
}

// ------------------------------------------------------------------ log level

TEST(CliLog, QuorixLogSetsTheLevel) {
    struct Case {
        std::optional<std::string> value;
        log::LogLevel expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, log::LogLevel::off},
        {"", log::LogLevel::off},
        {"errors", log::LogLevel::errors},
        {"requests", log::LogLevel::requests},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        const auto cli = parse({"--port", "1"}, c.value ? Env{{"QUORIX_LOG", *c.value}} : Env{});
        ASSERT_TRUE(cli.has_value()) << cli.error().text;
        EXPECT_EQ(cli->log, c.expected);
        EXPECT_EQ(cli->port, 1);
    }
}

TEST(CliLog, AnyOtherValueIsAUsageError) {
    for (const std::string value :
         {"x", "ERRORS", "Requests", " errors", "errors ", "off", "errors,requests", "1", "\xff"}) {
        SCOPED_TRACE(value);
        const auto result = parse({}, {{"QUORIX_LOG", value}});
        expect_exit(result, CliExit::Stream::err,
                    "error: invalid value '" + value + "' for 'QUORIX_LOG': expected 'errors' or 'requests'" +
                        info_block,
                    2);
    }
}

// The command line is examined first: help, version and its own errors come
// before a bad QUORIX_LOG.
TEST(CliLog, IsNoOptionAndLeavesTheHelpScreenAlone) {
    for (const std::string value : {"requests", "bad"}) {
        SCOPED_TRACE(value);
        const Env env = {{"QUORIX_LOG", value}};
        expect_exit(parse({"--help"}, env), CliExit::Stream::out, default_help, 0);
        expect_exit(parse({"-V"}, env), CliExit::Stream::out, "quorix 0.1\n", 0);
        expect_exit(
            parse({"--port", "abc"}, env), CliExit::Stream::err,
            "error: invalid value 'abc' for '--port <PORT>': invalid digit found in string" + info_block, 2);
        for (const std::string_view arg : {"--QUORIX_LOG=errors", "--quorix-log", "--=x"}) {
            const auto result = parse({arg}, env);
            ASSERT_FALSE(result.has_value());
            const std::string name(arg.substr(0, arg.find('=')));
            EXPECT_TRUE(result.error().text.starts_with("error: unexpected argument '" + name + "' found"))
                << result.error().text;
            EXPECT_EQ(result.error().status, 2);
        }
    }
}

// ------------------------------------------------------------------ metrics address

TEST(CliMetrics, QuorixMetricsTakesAnAddressLiteralAndPort) {
    for (const std::string value :
         {"", "127.0.0.1:9464", "[::1]:9464", "0.0.0.0:0", "[::]:65535", "10.1.2.3:80"}) {
        SCOPED_TRACE(value);
        const auto cli = parse({}, {{"QUORIX_METRICS", value}});
        ASSERT_TRUE(cli.has_value()) << cli.error().text;
        EXPECT_EQ(cli->metrics, value);
    }
    const auto unset = parse({});
    ASSERT_TRUE(unset.has_value());
    EXPECT_EQ(unset->metrics, "");
}

// Names are never looked up for the metrics, and a port is required.
TEST(CliMetrics, AnyOtherValueIsAUsageError) {
    for (const std::string value :
         {"localhost:9464", "9464", ":9464", "127.0.0.1", "127.0.0.1:", "::1:9464", "[::1]", "[::1]9464",
          "127.0.0.1:70000", "127.0.0.1:-1", "127.0.0.1:+80", " 127.0.0.1:9464", "127.0.0.1:9464 ",
          "http://127.0.0.1:9464", "127.1:9464", "[127.0.0.1]:9464", "\xff"}) {
        SCOPED_TRACE(value);
        expect_exit(parse({}, {{"QUORIX_METRICS", value}}), CliExit::Stream::err,
                    "error: invalid value '" + value +
                        "' for 'QUORIX_METRICS': expected an IP address and port, such as 127.0.0.1:9464 or "
                        "[::1]:9464" +
                        info_block,
                    2);
    }
}

// The metrics never take the API's port, however it is given; port 0 gives
// each a port of its own.
TEST(CliMetrics, TheApisPortIsRefused) {
    struct Case {
        std::vector<std::string_view> args;
        Env env;
        std::optional<std::string> port; // of the error; nullopt: accepted
    };
    const std::vector<Case> cases = {
        {{}, {{"QUORIX_METRICS", "127.0.0.1:3030"}}, "3030"},
        {{"--port", "9464"}, {{"QUORIX_METRICS", "[::1]:9464"}}, "9464"},
        {{}, {{"PORT", "9464"}, {"QUORIX_METRICS", "10.0.0.1:9464"}}, "9464"},
        {{"--port", "0"}, {{"QUORIX_METRICS", "127.0.0.1:0"}}, std::nullopt},
        {{"--port", "9465"}, {{"QUORIX_METRICS", "127.0.0.1:9464"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto& value = c.env.at("QUORIX_METRICS");
        SCOPED_TRACE(value);
        const auto result = parse(c.args, c.env);
        if (!c.port) {
            EXPECT_TRUE(result.has_value()) << result.error().text;
            continue;
        }
        expect_exit(result, CliExit::Stream::err,
                    "error: invalid value '" + value + "' for 'QUORIX_METRICS': the API listens on port " +
                        *c.port + info_block,
                    2);
    }
}

TEST(CliMetrics, IsNoOptionAndLeavesTheHelpScreenAlone) {
    for (const std::string value : {"127.0.0.1:9464", "bad"}) {
        SCOPED_TRACE(value);
        const Env env = {{"QUORIX_METRICS", value}};
        expect_exit(parse({"--help"}, env), CliExit::Stream::out, default_help, 0);
        expect_exit(parse({"-V"}, env), CliExit::Stream::out, "quorix 0.1\n", 0);
        const auto result = parse({"--quorix-metrics=127.0.0.1:9464"}, env);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().text.starts_with("error: unexpected argument '--quorix-metrics' found"))
            << result.error().text;
    }
    EXPECT_EQ(program_version(), "0.1");
}

// ------------------------------------------------------------------ database URL

TEST(CliDatabaseUrl, ComesFromTheEnvironmentAlone) {
    const std::string url = "postgresql://app:secret@db.example/tasks";
    struct Case {
        Env env;
        std::vector<std::string_view> args;
        std::string database_url;
        std::string db_path;
    };
    const std::vector<Case> cases = {
        {{}, {}, "", "app.db"},
        {{{"QUORIX_DATABASE_URL", ""}}, {"--db-path", "x.db"}, "", "x.db"},
        {{{"QUORIX_DATABASE_URL", url}}, {}, url, "app.db"},
        // DB_PATH (which the packaged unit sets) is then ignored, not refused.
        {{{"QUORIX_DATABASE_URL", url}, {"DB_PATH", "/var/lib/quorix/app.db"}},
         {},
         url,
         "/var/lib/quorix/app.db"},
        {{{"QUORIX_DATABASE_URL", "host=/run/postgresql dbname=t\xff"}},
         {},
         "host=/run/postgresql dbname=t\xff",
         "app.db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.database_url);
        const auto cli = parse(c.args, c.env);
        ASSERT_TRUE(cli.has_value()) << cli.error().text;
        EXPECT_EQ(cli->database_url, c.database_url);
        EXPECT_EQ(cli->db_path, c.db_path);
    }
}

TEST(CliDatabaseUrl, WithADbPathOnTheCommandLineIsAUsageError) {
    const Env env = {{"QUORIX_DATABASE_URL", "postgresql://app:secret@db.example/tasks"}};
    const std::string expected =
        "error: the argument '--db-path <DB_PATH>' cannot be used with QUORIX_DATABASE_URL\n"
        "\nUsage: quorix [OPTIONS]\n\nFor more information, try '--help'.\n";
    for (const std::vector<std::string_view>& args : {std::vector<std::string_view>{"--db-path", "x.db"},
                                                      {"--port", "1", "--db-path=x.db"},
                                                      {"--db-path="}}) {
        expect_exit(parse(args, env), CliExit::Stream::err, expected, 2);
    }
    // The help screen stays as it is, and help comes first.
    expect_exit(parse({"--help"}, env), CliExit::Stream::out, default_help, 0);
    expect_exit(parse({"--db-path", "x.db", "--help"}, env), CliExit::Stream::out, default_help, 0);
}

} // namespace
} // namespace quorix
