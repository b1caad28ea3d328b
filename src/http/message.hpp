#pragma once
// The HTTP request and response as the application sees them: plain values,
// free of any socket or HTTP library, so the route table and the handlers are
// tested without a network.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "http/body.hpp"

namespace quorix::http {

// A request after the HTTP layer has parsed it. The views stay valid for the
// duration of one call to the application.
struct Request {
    std::string_view method;                      // as sent, e.g. "GET"
    std::string_view target;                      // request target as sent: path and query
    std::optional<std::string_view> content_type; // value of the first content-type field
    std::string_view body;                        // the whole body (empty when too large or not read)
    bool body_too_large = false;                  // the body passed the limit and was not read
    // How long the call waited for a blocking thread (see Admission::
    // blocking); zero for a call made on the connection's worker.
    std::chrono::steady_clock::duration queued{};
};

// One response header. Names are lower case. Every value the application
// writes is a string with static storage, so headers never allocate.
struct Header {
    std::string_view name;
    std::string_view value;
};

class Headers {
public:
    static constexpr std::size_t capacity = 12;

    // Appends a field, keeping any of the same name.
    void add(std::string_view name, std::string_view value) noexcept;
    // Replaces every field of that name with one field, or appends it.
    void set(std::string_view name, std::string_view value) noexcept;
    // Value of the first field of that name.
    [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const noexcept;
    // Number of fields of that name.
    [[nodiscard]] std::size_t count(std::string_view name) const noexcept;

    [[nodiscard]] const Header* begin() const noexcept { return items_.data(); }
    [[nodiscard]] const Header* end() const noexcept { return items_.data() + size_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }

private:
    std::array<Header, capacity> items_{};
    std::size_t size_ = 0;
};

// Why the application answered 500: for the operator's log, never sent.
struct Failure {
    std::string_view kind; // what failed, a name with static storage
    int code = 0;          // a number that goes with it (SQLite's extended result code), or 0
    std::string message;
};

struct Response {
    unsigned status = 200;
    Headers headers;
    Body body;
    // Set when the body was dropped (HEAD): the length the body had. The HTTP
    // layer writes content-length from this, else from body.size().
    std::optional<std::size_t> content_length;
    // Set with a 500 that has a known cause; no part of the answer.
    std::shared_ptr<const Failure> failure;
    // The pattern of the route that answered, set by the router (empty when
    // no route matched); for the observer, no part of the answer.
    std::string_view route;
};

// What the application says of a request from its head alone, before any
// body is read. The HTTP layer asks only when it needs to: for a client that
// waits for `100 Continue` before it sends its body, and to learn which calls
// may block.
struct Admission {
    // The final answer that the head alone earns (no such route or method, a
    // preflight, an input decoded before the body refused): it is the answer
    // the whole request would get, so the body is not needed for it.
    std::optional<Response> answer;
    // The request's route reads a body. A client waiting for `100 Continue`
    // is asked for it only then; else its request is answered from the head
    // and the body it holds back is never read.
    bool takes_body = false;
    // The call may wait long (on the store): with blocking threads, it runs
    // on one of them instead of a worker (see ServerSettings).
    bool blocking = false;
};

// The whole application: maps one request to one response, and says what it
// can from a head alone. Must be safe to call from several threads at once.
class Application {
public:
    using Respond = std::function<Response(const Request&)>;
    using Admit = std::function<Admission(const Request&)>;

    Application() = default;
    // An application that reads every body, answers nothing from a head and
    // never blocks.
    template <typename F>
    requires std::is_invocable_r_v<Response, const F&, const Request&> Application(F respond)
        : respond_(std::move(respond)) {} // NOLINT(google-explicit-constructor)
    Application(Respond respond, Admit admit) : respond_(std::move(respond)), admit_(std::move(admit)) {}

    // The answer to a whole request.
    Response operator()(const Request& request) const { return respond_(request); }
    // What the head of a request decides; its body is empty.
    [[nodiscard]] Admission admit(const Request& head) const {
        return admit_ ? admit_(head) : Admission{std::nullopt, true, false};
    }

private:
    Respond respond_;
    Admit admit_;
};

} // namespace quorix::http
