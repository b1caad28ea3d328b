/*
 * Reads and writes MessageResponse as JSON through one record holding its single message field, so
 * both directions use the same field name. to_json writes into a fresh string.
 */
#include "cli_common/models/message_response.hpp"

#include "json/record.hpp"

namespace cli_common::models {
namespace {

constexpr auto message_record = json::detail::make_record<MessageResponse>(
    "struct MessageResponse", CLI_COMMON_JSON_FIELD(MessageResponse, message));

} // namespace

tl::expected<MessageResponse, json::Error> MessageResponse::from_json(std::string_view document) {
    return json::detail::read_document(document, message_record);
}

void write_json(std::string& out, const MessageResponse& response) {
    json::detail::write_record(out, response, message_record);
}

std::string to_json(const MessageResponse& response) {
    std::string out;
    write_json(out, response);
    return out;
}

} // namespace cli_common::models
