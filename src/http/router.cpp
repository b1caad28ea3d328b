#include "http/router.hpp"

#include <cstdint>
#include <optional>

#include "http/cors.hpp"

namespace quorix::http {

namespace {

bool is_parameter(std::string_view segment) noexcept {
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Cuts the next segment off `rest`, which starts with '/' (or is empty).
std::string_view next_segment(std::string_view& rest) noexcept {
    rest.remove_prefix(1);
    const auto end = rest.find('/');
    const auto segment = rest.substr(0, end);
    rest.remove_prefix(segment.size());
    return segment;
}

// Matches `path` against `pattern` segment by segment. The rank has one bit
// per parameter position, the first segment in the highest bit, so that among
// patterns matching the same path the lower rank has literals earlier.
std::optional<std::uint32_t> match_pattern(std::string_view pattern, std::string_view path,
                                           std::string_view& param) noexcept {
    if (path.empty() || path.front() != '/') {
        return std::nullopt;
    }
    std::uint32_t rank = 0;
    for (unsigned position = 0;; ++position) {
        if (pattern.empty() || path.empty()) {
            if (pattern.empty() && path.empty()) {
                return rank;
            }
            return std::nullopt;
        }
        const auto expected = next_segment(pattern);
        const auto actual = next_segment(path);
        if (is_parameter(expected)) {
            if (actual.empty()) {
                return std::nullopt;
            }
            param = actual;
            if (position < 32) {
                rank |= std::uint32_t{1} << (31 - position);
            }
        } else if (expected != actual) {
            return std::nullopt;
        }
    }
}

// The pattern of the route that matched, or empty.
std::string_view pattern_of(const Router::Match& match) noexcept {
    return match ? std::string_view(match.route->pattern) : std::string_view();
}

// The answer to any OPTIONS request, with the route's methods when there is one.
Response preflight(const Router::Match& match) {
    auto response = cors::preflight(match ? std::optional(match.route->allow) : std::nullopt);
    response.route = pattern_of(match);
    return response;
}

// The answer when no handler runs: 404 without a route, 405 without the method.
Response refusal(const Router::Match& match) {
    Response response;
    if (!match) {
        response.status = 404;
        return response;
    }
    response.status = 405;
    response.headers.add("allow", match.route->allow);
    return response;
}

// What every answer but a preflight gets: the route's pattern, the
// cross-origin headers and, for HEAD, only the length of its body.
void finish(Response& response, const Router::Match& match, std::string_view method) noexcept {
    response.route = pattern_of(match);
    cors::decorate(response);
    if (method == "HEAD") {
        response.content_length = response.body.size();
        response.body.clear();
    }
}

} // namespace

Target split_target(std::string_view target) noexcept {
    // A fragment never belongs to the resource; clients should not send one.
    target = target.substr(0, target.find('#'));
    if (!target.empty() && target.front() != '/') {
        // Absolute form ("http://host/path?query"): route on its path.
        if (const auto scheme_end = target.find("://"); scheme_end != std::string_view::npos) {
            const auto rest = target.substr(scheme_end + 3);
            const auto path_start = rest.find_first_of("/?");
            if (path_start == std::string_view::npos) {
                return {"/", {}};
            }
            target = rest.substr(path_start);
            if (target.front() == '?') {
                return {"/", target.substr(1)};
            }
        }
    }
    const auto question = target.find('?');
    if (question == std::string_view::npos) {
        return {target, {}};
    }
    return {target.substr(0, question), target.substr(question + 1)};
}

void Router::add(std::string_view pattern, std::string_view method, Handler handler, MethodOptions options) {
    Route* route = nullptr;
    for (auto& existing : routes_) {
        if (existing.pattern == pattern) {
            route = &existing;
        }
    }
    if (route == nullptr) {
        route = &routes_.emplace_back(Route{std::string(pattern), {}, {}});
    }
    route->methods.push_back(Route::Method{std::string(method), std::move(handler), std::move(options)});

    // Each method once, in registration order, HEAD right after GET.
    std::string allow;
    const auto append = [&allow](std::string_view name) {
        for (std::string_view rest = allow; !rest.empty();) {
            const auto comma = rest.find(',');
            if (rest.substr(0, comma) == name) {
                return;
            }
            rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
        }
        if (!allow.empty()) {
            allow += ',';
        }
        allow += name;
    };
    for (const auto& registered : route->methods) {
        append(registered.name);
        if (registered.name == "GET") {
            append("HEAD");
        }
    }
    route->allow = allow_values_.emplace_back(std::move(allow));
}

Router::Match Router::match(std::string_view path) const noexcept {
    Match best;
    std::uint32_t best_rank = 0;
    for (const auto& route : routes_) {
        std::string_view param;
        const auto rank = match_pattern(route.pattern, path, param);
        if (rank && (!best || *rank < best_rank)) {
            best = Match{&route, param};
            best_rank = *rank;
        }
    }
    return best;
}

Router::Routed Router::route(const Request& request) const noexcept {
    const auto target = split_target(request.target);
    Routed routed{match(target.path), nullptr, RouteParams{{}, target.query}};
    if (!routed.match) {
        return routed;
    }
    routed.params.param = routed.match.param;
    const Route::Method* get = nullptr;
    for (const auto& method : routed.match.route->methods) {
        if (method.name == request.method) {
            routed.method = &method;
            return routed;
        }
        if (method.name == "GET") {
            get = &method;
        }
    }
    if (request.method == "HEAD") {
        routed.method = get;
    }
    return routed;
}

Response Router::handle(const Request& request) const {
    const auto routed = route(request);
    if (request.method == "OPTIONS") {
        return preflight(routed.match);
    }
    auto response =
        routed.method != nullptr ? routed.method->handler(request, routed.params) : refusal(routed.match);
    finish(response, routed.match, request.method);
    return response;
}

Admission Router::admit(const Request& head) const {
    const auto routed = route(head);
    Admission admission;
    if (head.method == "OPTIONS") {
        admission.answer = preflight(routed.match);
        return admission;
    }
    if (routed.method == nullptr) {
        admission.answer = refusal(routed.match);
    } else if (const auto& options = routed.method->options; options.before_body) {
        admission.takes_body = true;
        admission.answer = options.before_body(head, routed.params);
    }
    if (admission.answer) {
        finish(*admission.answer, routed.match, head.method);
    }
    admission.blocking = routed.method != nullptr && routed.method->options.blocking;
    return admission;
}

} // namespace quorix::http
