#pragma once
// The HTTP request and response as the application sees them: plain values,
// free of any socket or HTTP library, so the route table and the handlers are
// tested without a network.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/body.hpp"

namespace quorix::http {

// A request after the HTTP layer has parsed it. The views stay valid for the
// duration of one call to the application.
struct Request {
    std::string_view method;                      // as sent, e.g. "GET"
    std::string_view target;                      // request target as sent: path and query
    std::optional<std::string_view> content_type; // value of the first content-type field
    std::string_view body;                        // the whole body (empty when too large or pending)
    bool body_too_large = false;                  // the body passed the limit and was not read
    bool body_pending = false;                    // head only: the body is not read yet (see below)
};

// A client that sends `Expect: 100-continue` waits for the server's
// `100 Continue` before it sends its body. Such a request is first given to
// the application as its head alone (`body_pending`): the application decodes
// its inputs in their usual order and, where it would read the body, answers
// `continue_status` instead. The HTTP layer then asks the client for the body,
// reads it and calls the application again with the whole request. Any other
// answer to the head is final: it is sent at once and the body is never read.
inline constexpr unsigned continue_status = 100;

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

// The whole application: maps one request to one response. Must be safe to
// call from several threads at once.
using Application = std::function<Response(const Request&)>;

} // namespace quorix::http
