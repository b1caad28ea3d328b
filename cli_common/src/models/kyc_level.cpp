#include "cli_common/models/kyc_level.hpp"

#include <array>
#include <ostream>

#include "enum_json.hpp"
#include "read_json.hpp"

namespace cli_common::models {
namespace {

constexpr std::array<std::string_view, kyc_level_count> names = {"KYC0", "KYC1", "KYC2", "KYC3", "KYC4"};

} // namespace

std::string_view to_string(KYCLevel level) noexcept {
    return names[static_cast<std::size_t>(level)];
}

std::ostream& operator<<(std::ostream& out, KYCLevel level) {
    return out << to_string(level);
}

tl::expected<KYCLevel, std::string> parse_kyc_level(std::string_view text) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == text) {
            return static_cast<KYCLevel>(i);
        }
    }
    std::string message = "Invalid KYC level: ";
    message.append(text);
    return tl::unexpected(std::move(message));
}

void write_json(std::string& out, KYCLevel level) {
    out.push_back('"');
    out.append(to_string(level));
    out.push_back('"');
}

bool read_json(json::detail::Reader& reader, KYCLevel& out) {
    std::size_t index = 0;
    if (!detail::read_unit_variant(reader, names, {}, index)) {
        return false;
    }
    out = static_cast<KYCLevel>(index);
    return true;
}

tl::expected<KYCLevel, json::Error> kyc_level_from_json(std::string_view document) {
    return json::detail::read_document<KYCLevel>(document);
}

} // namespace cli_common::models
