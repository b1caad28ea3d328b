// The server's request parser on raw bytes, request after request as on a
// persistent connection: every request it completes keeps within the limits,
// and the bytes give the same requests whether they arrive at once or in
// pieces of any size.
//
// Input: one byte choosing the piece size (0: everything at once), then the
// bytes a client sends.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "check.hpp"
#include "http/request_parser.hpp"
#include "http/server_settings.hpp"

namespace {

using quorix::http::RequestParser;
using quorix::http::RequestStorage;
using quorix::http::ServerSettings;

// Small limits, so that inputs of a few hundred bytes reach every one.
ServerSettings small_limits() {
    ServerSettings settings;
    settings.head_limit = 1024;
    settings.max_header_fields = 8;
    settings.max_target_length = 64;
    settings.body_limit = 128;
    return settings;
}

// What became of one request: complete, refused, or waiting for more bytes.
struct Outcome {
    enum class Kind { complete, refused, incomplete };
    Kind kind = Kind::incomplete;
    RequestParser::Stop stop = RequestParser::Stop::none;
    std::string method;
    std::string target;
    std::optional<std::string> content_type;
    std::string body;
    int version = 0;
    bool keep_alive = false;

    friend bool operator==(const Outcome&, const Outcome&) = default;
};

void check_complete(const Outcome& outcome, const RequestParser& parser, const ServerSettings& settings) {
    FUZZ_CHECK(outcome.version == 10 || outcome.version == 11);
    FUZZ_CHECK(!outcome.method.empty());
    FUZZ_CHECK(outcome.target.size() <= settings.max_target_length);
    std::string cleaned = outcome.target;
    FUZZ_CHECK(quorix::http::clean_target(cleaned) && cleaned == outcome.target);
    FUZZ_CHECK(outcome.body.size() <= settings.body_limit);
    if (const auto length = parser.content_length()) {
        FUZZ_CHECK(outcome.body.size() == *length);
    }
}

// Parses `bytes` as a client's stream, handing over `piece` bytes at a time
// (everything when 0). The head is read the way a connection reads it: empty
// lines before a request line are dropped, and whatever has arrived is fed
// to the parser, whose header limit bounds the request line and the fields
// together. Stops at the first request that is not complete or ends the
// connection.
std::vector<Outcome> parse_stream(std::string_view bytes, std::size_t piece, const ServerSettings& settings) {
    std::vector<Outcome> outcomes;
    std::string buffer;
    std::size_t fed = 0;
    const auto feed = [&]() {
        if (fed == bytes.size()) {
            return false;
        }
        const std::size_t n = piece == 0 ? bytes.size() - fed : std::min(piece, bytes.size() - fed);
        buffer.append(bytes.substr(fed, n));
        fed += n;
        return true;
    };
    const auto put = [&](RequestParser& parser, boost::beast::error_code& ec) {
        const std::size_t used = parser.feed(boost::asio::const_buffer(buffer.data(), buffer.size()), ec);
        buffer.erase(0, used);
        return used;
    };
    const auto end_with = [&](Outcome outcome) {
        outcomes.push_back(std::move(outcome));
        return outcomes;
    };
    feed();
    RequestStorage storage;
    for (;;) {
        storage.clear();
        RequestParser parser(storage, settings);
        Outcome outcome;
        boost::beast::error_code ec;
        // The head.
        for (;;) {
            if (!parser.got_some()) {
                std::size_t skip = 0;
                while (skip < buffer.size() &&
                       (buffer[skip] == '\n' ||
                        (buffer[skip] == '\r' && skip + 1 < buffer.size() && buffer[skip + 1] == '\n'))) {
                    skip += buffer[skip] == '\n' ? 1U : 2U;
                }
                buffer.erase(0, skip);
            }
            if (!buffer.empty() && (parser.got_some() || buffer != "\r")) {
                ec = {};
                put(parser, ec);
                if (parser.is_header_done() && parser.stop_reason() != RequestParser::Stop::unknown_length) {
                    break;
                }
                if (ec != boost::beast::http::error::need_more) {
                    outcome.kind = Outcome::Kind::refused;
                    outcome.stop = parser.stop_reason();
                    return end_with(outcome);
                }
            }
            if (!feed()) {
                return end_with(outcome); // incomplete
            }
        }
        // The body.
        for (;;) {
            if (ec && ec != boost::beast::http::error::need_more) {
                outcome.kind = Outcome::Kind::refused;
                outcome.stop = parser.stop_reason();
                return end_with(outcome);
            }
            if (parser.is_done()) {
                break;
            }
            if ((ec || buffer.empty()) && !feed()) {
                return end_with(outcome); // incomplete
            }
            ec = {};
            put(parser, ec);
        }
        outcome.kind = Outcome::Kind::complete;
        outcome.method = storage.method;
        outcome.target = storage.target;
        if (storage.has_content_type) {
            outcome.content_type = storage.content_type;
        }
        outcome.body = storage.body;
        outcome.version = parser.http_version();
        outcome.keep_alive = parser.keep_alive();
        check_complete(outcome, parser, settings);
        outcomes.push_back(outcome);
        if (!outcome.keep_alive) {
            return outcomes;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    static const ServerSettings settings = small_limits();
    const std::size_t piece = data[0];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto whole = parse_stream(bytes, 0, settings);
    if (piece == 0) {
        return 0;
    }
    const auto pieces = parse_stream(bytes, piece, settings);
    FUZZ_CHECK(pieces.size() == whole.size());
    for (std::size_t i = 0; i + 1 < whole.size(); ++i) {
        FUZZ_CHECK(pieces[i] == whole[i]);
    }
    const auto& last = whole.back();
    const auto& last_piece = pieces.back();
    if (last.kind == Outcome::Kind::refused && last_piece.kind == Outcome::Kind::incomplete) {
        // Once it has seen a partial line the parser waits for the head's
        // end, so a malformed head without one may be refused only when it
        // arrives in one piece; the connection's head deadline ends it.
        return 0;
    }
    FUZZ_CHECK(last_piece == last);
    return 0;
}
