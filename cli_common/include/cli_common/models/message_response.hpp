#pragma once
// A one-field reply for a request that has no record to return.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "cli_common/json/error.hpp"

namespace cli_common::models {

struct MessageResponse {
    std::string message;

    static tl::expected<MessageResponse, json::Error> from_json(std::string_view document);
    friend bool operator==(const MessageResponse&, const MessageResponse&) = default;
};

// Compact JSON: {"message":"..."}
void write_json(std::string& out, const MessageResponse& response);
[[nodiscard]] std::string to_json(const MessageResponse& response);

} // namespace cli_common::models
