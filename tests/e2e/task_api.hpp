#pragma once
// Helpers for end-to-end tests that drive the task API: request bytes, the
// JSON text the server writes for a task, and small readers of its answers.
// Header only; the tests that include it build their expectations from the
// task's values, so an answer is compared byte for byte.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorix::e2e {

// A request with a JSON content type (or none) and a content-length when
// there is a body or the method is one that takes one.
inline std::string api_request(std::string_view method, std::string_view target, std::string_view body = {},
                               std::optional<std::string_view> content_type = "application/json") {
    std::string out;
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nhost: x\r\n");
    if (content_type) {
        out.append("content-type: ").append(*content_type).append("\r\n");
    }
    if (!body.empty() || method == "POST" || method == "PUT") {
        out.append("content-length: ").append(std::to_string(body.size())).append("\r\n");
    }
    out.append("\r\n").append(body);
    return out;
}

// A JSON string as the server writes it: quotation mark, backslash and
// control characters escaped, everything else (non-ASCII included) as is.
inline std::string json_string(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0xF];
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

// Every byte but the unreserved ones percent-encoded, for a path segment.
inline std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        }
    }
    return out;
}

// The unsigned number after "name": in a task's JSON (the first occurrence:
// "id" and "created_at" come before any text the client chose).
inline std::optional<std::uint64_t> number_field(std::string_view json, std::string_view name) {
    const std::string marker = "\"" + std::string(name) + "\":";
    const auto at = json.find(marker);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    std::size_t i = at + marker.size();
    if (i >= json.size() || json[i] < '0' || json[i] > '9') {
        return std::nullopt;
    }
    for (; i < json.size() && json[i] >= '0' && json[i] <= '9'; ++i) {
        value = value * 10 + static_cast<std::uint64_t>(json[i] - '0');
    }
    return value;
}

// The values a client gives a task, the request bodies that carry them and
// the JSON the server answers with once it has stored them.
struct TaskValues {
    std::string name = "n";
    std::optional<std::string> description;
    std::string role = "ROOT"; // as sent; answers carry the canonical name
    std::string key;
    std::string address = "0xa";
    std::string hash = "0xh";
    bool active = true;
    unsigned min_approvals = 1;
    std::string data = R"({"AbortTask":{"key_to_abort":"x"}})"; // compact, as the server writes it

    // The request body: every field given, `data` as a JSON string.
    [[nodiscard]] std::string body() const {
        return "{\"name\":" + json_string(name) +
               ",\"description\":" + (description ? json_string(*description) : std::string("null")) +
               ",\"role\":" + json_string(role) + ",\"key\":" + json_string(key) +
               ",\"address\":" + json_string(address) + ",\"hash\":" + json_string(hash) +
               ",\"active\":" + (active ? "true" : "false") +
               ",\"min_approvals\":" + std::to_string(min_approvals) + ",\"data\":" + json_string(data) + "}";
    }

    // The stored task as the server writes it; `canonical_role` is the
    // role's upper-case name.
    [[nodiscard]] std::string task_json(std::uint64_t id, std::uint64_t created_at,
                                        std::string_view canonical_role) const {
        return "{\"id\":" + std::to_string(id) + ",\"name\":" + json_string(name) +
               ",\"description\":" + (description ? json_string(*description) : std::string("null")) +
               ",\"role\":" + json_string(canonical_role) + ",\"key\":" + json_string(key) +
               ",\"address\":" + json_string(address) + ",\"hash\":" + json_string(hash) +
               ",\"active\":" + (active ? "true" : "false") +
               ",\"created_at\":" + std::to_string(created_at) +
               ",\"min_approvals\":" + std::to_string(min_approvals) + ",\"data\":" + data + "}";
    }
    [[nodiscard]] std::string task_json(std::uint64_t id, std::uint64_t created_at) const {
        return task_json(id, created_at, role);
    }
};

} // namespace quorix::e2e
