// Decoding of path parameters, query strings and JSON bodies (the content
// type, the size, then the body), each with its exact rejection answer.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include <cli_common/models/task.hpp>

#include "handlers/extract.hpp"
#include "observed.hpp"

namespace quorix::handlers {
namespace {

using testing::observe;
using testing::Observed;
using testing::text_type;

// The expected rejection carries only the plain-text content type and no dropped length. These
// tests call the extractors directly, so none of the cross-origin headers that the router tests
// show being appended appear here.
Observed rejected(unsigned status, std::string body) {
    return Observed{status, {text_type}, std::move(body), {}};
}

// The variant's active alternative chooses which branch of the loop checks the case: an int64 for
// a decode that must succeed, a string for the exact 400 body.
struct IdCase {
    std::string raw;
    std::variant<std::int64_t, std::string> expected; // the id, or the rejection body
};

// Percent-decoding comes before parsing, so "%2d5" reads as -5. The rejection quotes the decoded
// text, not the raw one: "%201" is reported as " 1". Text that decodes to invalid UTF-8 gets its
// own message naming `id` instead of the parse message. The limits are checked on both sides, one
// past each included.
TEST(PathId, DecodesSignedDecimalsAndRejectsEverythingElse) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // cannot builds the message for text that decoded to valid UTF-8 but is not a plain signed
    // decimal that fits an int64: no second sign, no point, exponent or hex prefix, and no spaces.
    const auto cannot = [](std::string value) {
        return "Invalid URL: Cannot parse `" + value + "` to a `i64`";
    };
    const std::vector<IdCase> cases = {
        {"0", 0},
        {"42", 42},
        {"+7", 7},
        {"-1", -1},
        {"-0", 0},
        {"007", 7},
        {"00000000000000000000000000000000001", 1},
        {"9223372036854775807", max},
        {"-9223372036854775808", min},
        {"%37", 7},
        {"%2B7", 7},
        {"%2d5", -5},
        {"abc", cannot("abc")},
        {"", cannot("")},
        {"+", cannot("+")},
        {"-", cannot("-")},
        {"+-1", cannot("+-1")},
        {"-+1", cannot("-+1")},
        {"--1", cannot("--1")},
        {"++1", cannot("++1")},
        {"1.0", cannot("1.0")},
        {"1e3", cannot("1e3")},
        {"0x10", cannot("0x10")},
        {"1+1", cannot("1+1")},
        {"9223372036854775808", cannot("9223372036854775808")},
        {"-9223372036854775809", cannot("-9223372036854775809")},
        {"99999999999999999999999", cannot("99999999999999999999999")},
        {"%201", cannot(" 1")},
        {"1%20", cannot("1 ")},
        {"1%", cannot("1%")},
        {"%zz", cannot("%zz")},
        {"%4", cannot("%4")},
        {"%C3%A9", cannot("\xC3\xA9")},
        {"%D9%A3", cannot("\xD9\xA3")}, // ARABIC-INDIC DIGIT THREE is not a decimal digit here
        {"%FF", "Invalid URL: Invalid UTF-8 in `id`"},
        {"1%C3", "Invalid URL: Invalid UTF-8 in `id`"},
    };
    for (const auto& c : cases) {
        const auto result = path_id(c.raw);
        if (std::holds_alternative<std::int64_t>(c.expected)) {
            // The streamed message is evaluated only when the assertion fails. error() is
            // therefore reached only when the result holds no value, and likewise *result in the
            // other branch is reached only when it holds one.
            ASSERT_TRUE(result.has_value()) << c.raw << " -> " << result.error().body.text();
            EXPECT_EQ(*result, std::get<std::int64_t>(c.expected)) << c.raw;
        } else {
            ASSERT_FALSE(result.has_value()) << c.raw << " -> " << *result;
            EXPECT_EQ(observe(result.error()), rejected(400, std::get<std::string>(c.expected))) << c.raw;
        }
    }
}

// nullopt means the segment must be refused as invalid UTF-8; otherwise the field holds the exact
// decoded bytes.
struct TextCase {
    std::string raw;
    std::optional<std::string> expected; // absent: invalid UTF-8
};

// Decoding is lenient. A '%' without two hex digits after it stays literal, so "%%41" gives "%A"
// and "%4" stays "%4". '+' stays '+', and "%2F" becomes a slash inside the value. Only the decoded
// bytes are checked for UTF-8, so raw and encoded forms are judged alike, and an encoded NUL is
// accepted.
TEST(PathText, PercentDecodesAndChecksUtf8) {
    const std::vector<TextCase> cases = {
        {"plain", "plain"},
        {"a%20b", "a b"},
        {"a+b", "a+b"},
        {"a%2Fb", "a/b"},
        {"a%2fb", "a/b"},
        {"%", "%"},
        {"%%41", "%A"},
        {"%4", "%4"},
        {"%41%", "A%"},
        {"%g1", "%g1"},
        {"%00", std::string(1, '\0')},
        {"%c3%a9", "\xC3\xA9"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
        {"%F4%8F%BF%BF", "\xF4\x8F\xBF\xBF"},
        {"%EF%BF%BD", "\xEF\xBF\xBD"},
        {"%C3%28", std::nullopt},       // bad continuation byte
        {"%FF", std::nullopt},          // never valid
        {"%80", std::nullopt},          // lone continuation byte
        {"%C0%AF", std::nullopt},       // overlong '/'
        {"%E0%80%AF", std::nullopt},    // overlong '/'
        {"%ED%A0%80", std::nullopt},    // surrogate
        {"%F4%90%80%80", std::nullopt}, // above U+10FFFF
        {"%E2%82", std::nullopt},       // truncated
        {"ok%F0%9F%98", std::nullopt},  // truncated at the end
        {"\xFF", std::nullopt},         // raw byte, not percent-encoded
    };
    // Each case runs under both names because the name shows up only in the rejection message.
    for (const std::string_view name : {"key", "role"}) {
        for (const auto& c : cases) {
            const auto result = path_text(c.raw, name);
            if (c.expected) {
                ASSERT_TRUE(result.has_value()) << c.raw;
                EXPECT_EQ(result->view(), *c.expected) << c.raw;
            } else {
                ASSERT_FALSE(result.has_value()) << c.raw;
                EXPECT_EQ(observe(result.error()),
                          rejected(400, "Invalid URL: Invalid UTF-8 in `" + std::string(name) + "`"))
                    << c.raw;
            }
        }
    }
}

// view() must give the decoded text from a copy and from a moved-to object alike. The value
// therefore cannot depend on the storage of the object it was taken from.
TEST(PathText, DecodedValueSurvivesCopiesAndMoves) {
    auto original = path_text("a%20b", "key");
    ASSERT_TRUE(original);
    const DecodedText copy = *original;
    const DecodedText moved = std::move(*original);
    EXPECT_EQ(copy.view(), "a b");
    EXPECT_EQ(moved.view(), "a b");
}

// An absent filter (nullopt) means no `active` pair was found; the string alternative is the exact
// 400 body.
struct QueryCase {
    std::string query;
    std::variant<std::optional<bool>, std::string> expected; // the filter, or the rejection body
};

// Pairs split on '&'. Empty pairs and other names are skipped, even when their bytes are invalid
// UTF-8. Names and values are percent-decoded with '+' turned into a space before comparison, so
// "active+=true" names "active " and does not match. Names are case-sensitive. Values must be
// exactly "true" or "false", and a name without '=' counts as an empty value.
TEST(RoleQuery, ReadsActivePairByPair) {
    const std::string bad =
        "Failed to deserialize query string: active: provided string was not `true` or `false`";
    // The duplicate message appears only when the first occurrence was valid.
    // "active=x&active=true" fails on the bad value at once. In "active=true&active=x", the second
    // occurrence is refused as a duplicate before its own value is read.
    const std::string duplicate = "Failed to deserialize query string: duplicate field `active`";
    const std::optional<bool> none;
    const std::vector<QueryCase> cases = {
        {"", none},
        {"active=true", true},
        {"active=false", false},
        {"foo=bar", none},
        {"Active=true", none},
        {"ACTIVE=true", none},
        {"active=true&x=1&y", true},
        {"&&active=false&&", false},
        {"x=%FF&active=false", false},
        {"%FF=1&active=true", true},
        {"act%69ve=true", true},
        {"active=tru%65", true},
        {"active=%74rue", true},
        {"active+=true", none},  // the name is "active "
        {"active%3Dtrue", none}, // one name, no value
        {"=active", none},
        {"active=TRUE", bad},
        {"active=True", bad},
        {"active=1", bad},
        {"active=0", bad},
        {"active=yes", bad},
        {"active=", bad},
        {"active", bad},
        {"active=true+", bad}, // "true " after decoding
        {"active=%20true", bad},
        {"active=true=1", bad},
        {"active=%FF", bad},
        {"active=true&active=true", duplicate},
        {"active=true&active=false", duplicate},
        {"active=x&active=true", bad},
        {"active=true&active=x", duplicate},
        {"active&active", bad},
        {"x=1&active=maybe&active=true", bad},
    };
    for (const auto& c : cases) {
        const auto result = role_query(c.query);
        if (std::holds_alternative<std::optional<bool>>(c.expected)) {
            ASSERT_TRUE(result.has_value()) << c.query << " -> " << result.error().body.text();
            EXPECT_EQ(result->active, std::get<std::optional<bool>>(c.expected)) << c.query;
        } else {
            ASSERT_FALSE(result.has_value()) << c.query;
            EXPECT_EQ(observe(result.error()), rejected(400, std::get<std::string>(c.expected))) << c.query;
        }
    }
}

// The media type is compared case-insensitively. It must be application/json, or an application
// subtype ending in "+json" with at least one character before the plus. Parameters follow ';'
// with optional spaces but no tabs, and each needs a name, '=' and a token or a complete quoted
// value. A lone trailing ';' passes but ";;" does not. Control, non-ASCII and DEL bytes fail, and
// so does an absent header.
TEST(JsonContentType, AcceptsApplicationJsonAndJsonSuffixes) {
    const std::vector<std::string> accepted = {
        "application/json",
        "APPLICATION/JSON",
        "Application/Json",
        "application/json; charset=utf-8",
        "application/json;charset=utf-8",
        "application/json;  charset=UTF-8",
        "application/json;",
        "application/json; ",
        "application/json; a=1; b=2",
        "application/json; charset=\"utf-8\"",
        "application/json; a=\"x y\" ; b=2",
        "application/problem+json",
        "application/vnd.api+json; charset=utf-8",
        "application/x+JSON",
        "application/++json",
    };
    for (const auto& value : accepted) {
        EXPECT_TRUE(is_json_content_type(value)) << value;
    }
    const std::vector<std::string> refused = {
        "",
        "text/json",
        "text/plain",
        "application/xml",
        "application/jsonx",
        "application/json+xml",
        "application/+json",
        "application/*",
        "*/*",
        "application",
        "application/",
        "/json",
        "json",
        "application /json",
        "application/ json",
        "application/json ;charset=utf-8",
        "application/json\t",
        "application/json;\tcharset=utf-8",
        "application/json; charset",
        "application/json; charset=",
        "application/json; =utf-8",
        "application/json; charset=\"utf-8",
        "application/json; charset=\"utf-8\"x",
        "application/json;;",
        "application/json, text/plain",
        "application/json\x01",
        "application/j\xC3\xB6son",
        "application/json; charset=utf-8\x7F",
    };
    for (const auto& value : refused) {
        EXPECT_FALSE(is_json_content_type(value)) << value;
    }
    EXPECT_FALSE(is_json_content_type(std::nullopt));
}

// The content type is all that is examined before the body: neither the
// body nor its size matter to it.
TEST(JsonBodyChecks, ContentTypeAloneDecidesBeforeTheBody) {
    // A result holds a response only when the type is refused. An accepted type gives an empty
    // result even when the size flag is set, so the size is judged by a later step.
    const auto unsupported = rejected(415, "Expected request with `Content-Type: application/json`");
    for (const bool too_large : {false, true}) {
        for (const auto& [content_type, refused] :
             std::vector<std::pair<std::optional<std::string_view>, bool>>{
                 {"application/json", false}, {"text/plain", true}, {std::nullopt, true}}) {
            // The trace adds the content type and the size flag to any failure inside the nested
            // loops, since the loop values are not streamed otherwise.
            SCOPED_TRACE(std::string(content_type.value_or("(none)")) + (too_large ? ", too large" : ""));
            const auto result =
                reject_content_type(http::Request{"POST", "/tasks", content_type, "x", too_large});
            ASSERT_EQ(result.has_value(), refused);
            if (result) {
                EXPECT_EQ(observe(*result), unsupported);
            }
        }
    }
}

// With text/plain and the size flag both set, json_body answers 413, not 415, and the body "{" is
// never parsed.
TEST(JsonBody, TooLargeIsRefusedBeforeDecoding) {
    const auto result = json_body<cli_common::models::CreateTaskRequest>(
        http::Request{"POST", "/tasks", "text/plain", "{", true});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(observe(result.error()),
              rejected(413, "Failed to buffer the request body: length limit exceeded"));
}

// Malformed JSON is a 400, JSON that does not fit the record a 422; the
// detail is the reader's path, message and position.
TEST(JsonBody, SplitsSyntaxFromContentErrors) {
    using cli_common::models::CreateTaskRequest;
    using cli_common::models::UpdateTaskRequest;
    // The two prefixes tell the statuses apart in the text too: 400 answers start with parse and
    // 422 answers with content.
    const std::string parse = "Failed to parse the request body as JSON: ";
    const std::string content = "Failed to deserialize the JSON body into the target type: ";
    struct Case {
        std::string body;
        unsigned status;
        std::string text;
    };
    const std::string valid = R"({"name":"n","role":"root","key":"k","address":"a","hash":"h","data":"d"})";
    // Each detail is the path of the field being read (none at top level, ": " for an empty key),
    // then the message and a position. The column is the last character consumed: `{"name":1}`
    // fails at column 9, the digit. A newline restarts the count. Five leading characters plus 127
    // brackets put the recursion failure at column 132. For the trailing case the 'x' sits at
    // valid.size() + 2.
    const std::vector<Case> cases = {
        {"", 400, parse + "EOF while parsing a value at line 1 column 0"},
        {"   ", 400, parse + "EOF while parsing a value at line 1 column 3"},
        {R"({"a" 1})", 400, parse + "expected `:` at line 1 column 6"},
        {R"({"name":"a)", 400, parse + "name: EOF while parsing a string at line 1 column 10"},
        {R"({"x":[1,]})", 400, parse + "x: trailing comma at line 1 column 9"},
        {R"({"name":tru})", 400, parse + "name: expected ident at line 1 column 12"},
        {R"({"":tru})", 400, parse + ": expected ident at line 1 column 8"},
        {R"({"x":)" + std::string(127, '['), 400, parse + "x: recursion limit exceeded at line 1 column 132"},
        {"{\"name\":\"a\x01\"}", 400,
         parse +
             "name: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {valid + " x", 400,
         parse + "trailing characters at line 1 column " + std::to_string(valid.size() + 2)},
        {R"({"name":1})", 422,
         content + "name: invalid type: integer `1`, expected a string at line 1 column 9"},
        {"{\n\"name\":1}", 422,
         content + "name: invalid type: integer `1`, expected a string at line 2 column 8"},
        {R"({"min_approvals":256})", 422,
         content + "min_approvals: invalid value: integer `256`, expected u8 at line 1 column 20"},
        {R"({"active":null})", 422,
         content + "active: invalid type: null, expected a boolean at line 1 column 14"},
        {R"({"name":"a","name":"b"})", 422, content + "duplicate field `name` at line 1 column 18"},
        {R"("x")", 422,
         content + "invalid type: string \"x\", expected struct CreateTaskRequest at line 1 column 3"},
        {"{}", 422, content + "missing field `name` at line 1 column 2"},
    };
    // Every case must fail, and the status alone separates malformed JSON (400) from JSON that
    // does not fit the record (422).
    for (const auto& c : cases) {
        const auto result =
            json_body<CreateTaskRequest>(http::Request{"POST", "/tasks", "application/json", c.body, false});
        ASSERT_FALSE(result.has_value()) << c.body;
        EXPECT_EQ(observe(result.error()), rejected(c.status, c.text)) << c.body;
    }
    // A body that satisfies CreateTaskRequest lacks `active`, which UpdateTaskRequest requires.
    // The missing field is reported at the closing brace, column valid.size().
    const auto update =
        json_body<UpdateTaskRequest>(http::Request{"PUT", "/tasks/1", "application/json", valid, false});
    ASSERT_FALSE(update.has_value());
    EXPECT_EQ(update.error().body.text(),
              content + "missing field `active` at line 1 column " + std::to_string(valid.size()));
}

// A charset parameter, surrounding whitespace including CR, LF and tab, and an unknown field "x"
// are all accepted. The role is read from its lower-case text, and the fields left out take their
// defaults: active true, min_approvals 1, no description.
TEST(JsonBody, DecodesAValidBody) {
    const auto result = json_body<cli_common::models::CreateTaskRequest>(http::Request{
        "POST", "/tasks", "application/json; charset=utf-8",
        R"( {"name":"n","role":"mint_admin_role","key":"k","address":"a","hash":"h","data":"d","x":[{}]} )"
        "\r\n\t",
        false});
    ASSERT_TRUE(result.has_value()) << result.error().body.text();
    EXPECT_EQ(result->role, cli_common::models::Role::MINT_ADMIN_ROLE);
    EXPECT_TRUE(result->active);
    EXPECT_EQ(result->min_approvals, 1);
    EXPECT_EQ(result->description, std::nullopt);
}

} // namespace
} // namespace quorix::handlers
