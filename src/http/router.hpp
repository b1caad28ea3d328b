#pragma once
// A small path router: literal and single-segment parameter patterns, method
// dispatch with HEAD answered by the GET handler, 404 and 405 answers, and the
// cross-origin policy around every answer. From a request's head alone it also
// says what the HTTP layer must know before the body (see Admission).

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.hpp"

namespace quorix::http {

// The request target split at its first '?'.
struct Target {
    std::string_view path;
    std::string_view query; // empty when there is no '?' or nothing after it
};
[[nodiscard]] Target split_target(std::string_view target) noexcept;

// What a handler gets besides the request.
struct RouteParams {
    std::string_view param; // the raw (still percent-encoded) segment matched by the parameter
    std::string_view query; // the raw query string
};

using Handler = std::function<Response(const Request&, const RouteParams&)>;

// Decodes, from the head alone, the inputs that come before a body: the
// answer that refuses the request, or nothing.
using HeadCheck = std::function<std::optional<Response>(const Request&, const RouteParams&)>;

// How the HTTP layer treats one method of a route, beside its handler.
struct MethodOptions {
    // Set when the method reads a body: the inputs its handler decodes before
    // the body (a path parameter, the body's content type), in that order.
    HeadCheck before_body;
    // The handler may wait long (it calls a store): see Admission::blocking.
    bool blocking = false;
};

class Router {
public:
    struct Route {
        struct Method {
            std::string name;
            Handler handler;
            MethodOptions options;
        };
        std::string pattern;         // e.g. "/tasks/{id}/deactivate"
        std::vector<Method> methods; // in registration order
        std::string_view allow;      // e.g. "GET,HEAD,PUT,DELETE"
    };

    struct Match {
        const Route* route = nullptr;
        std::string_view param;
        explicit operator bool() const noexcept { return route != nullptr; }
    };

    // Registers `handler` for `method` on `pattern`. A pattern is a sequence of
    // "/"-separated segments, each literal text or one "{name}" parameter (at
    // most one parameter per pattern). Registering GET also answers HEAD.
    void add(std::string_view pattern, std::string_view method, Handler handler, MethodOptions options = {});

    // The route whose pattern matches the raw path. Where several match, the
    // one with a literal segment at the first position where they differ wins.
    [[nodiscard]] Match match(std::string_view path) const noexcept;

    // The whole answer to one request: preflight for OPTIONS, else the
    // handler's answer, 404 or 405, with the cross-origin headers; a HEAD
    // answer keeps only the length of its body. The answer names the
    // pattern of the route that matched the path.
    [[nodiscard]] Response handle(const Request& request) const;

    // What the head of a request decides: the answers that need no handler
    // (preflight, 404, 405) and those of the inputs before the body, each
    // naming its route as handle's answers do, whether the method reads a
    // body and whether it blocks.
    [[nodiscard]] Admission admit(const Request& head) const;

private:
    // The route and method a request goes to; `method` is null when the
    // path matches no route or the route lacks the method.
    struct Routed {
        Match match;
        const Route::Method* method = nullptr;
        RouteParams params;
    };
    [[nodiscard]] Routed route(const Request& request) const noexcept;

    std::vector<Route> routes_;
    // Allow values; a deque so the views held by routes and responses stay valid.
    std::deque<std::string> allow_values_;
};

} // namespace quorix::http
