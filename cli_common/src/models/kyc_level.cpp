/*
 * Maps KYCLevel to and from the names KYC0 to KYC4, where a level's position in the table is its
 * enumerator value. Text parsing is an exact, case-sensitive match, so "kyc1" fails with "Invalid
 * KYC level: kyc1".
 */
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
    return detail::parse_name<KYCLevel>(names, text, "Invalid KYC level: ");
}

void write_json(std::string& out, KYCLevel level) {
    detail::write_name(out, to_string(level));
}

bool read_json(json::detail::Reader& reader, KYCLevel& out) {
    // With an empty mismatch text, any value that is neither a string nor an object fails with
    // "expected value".
    return detail::read_enum(reader, names, {}, out);
}

tl::expected<KYCLevel, json::Error> kyc_level_from_json(std::string_view document) {
    return json::detail::read_document<KYCLevel>(document);
}

} // namespace cli_common::models
