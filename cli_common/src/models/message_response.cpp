#include "cli_common/models/message_response.hpp"

#include "cli_common/json/reader.hpp"
#include "cli_common/json/record.hpp"

namespace cli_common::models {
namespace {

constexpr auto message_record = json::make_record<MessageResponse>(
    "struct MessageResponse", CLI_COMMON_JSON_FIELD(MessageResponse, message));

} // namespace

tl::expected<MessageResponse, json::Error> MessageResponse::from_json(std::string_view document) {
    json::Reader reader(document);
    MessageResponse value;
    if (!json::read_record(reader, value, message_record) || !reader.finish()) {
        return tl::unexpected(reader.take_error());
    }
    return value;
}

void write_json(std::string& out, const MessageResponse& response) {
    json::write_record(out, response, message_record);
}

std::string to_json(const MessageResponse& response) {
    std::string out;
    write_json(out, response);
    return out;
}

} // namespace cli_common::models
