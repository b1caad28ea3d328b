#pragma once
// The KYC level that a SetUserKYC task assigns to a user.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "cli_common/json/error.hpp"

namespace cli_common::models {

enum class KYCLevel : std::uint8_t { KYC0, KYC1, KYC2, KYC3, KYC4 };

inline constexpr std::size_t kyc_level_count = 5;

// The level's name, e.g. "KYC3".
[[nodiscard]] std::string_view to_string(KYCLevel level) noexcept;
std::ostream& operator<<(std::ostream& out, KYCLevel level);
// Exact names only; error "Invalid KYC level: <text>".
tl::expected<KYCLevel, std::string> parse_kyc_level(std::string_view text);

// JSON: a string holding the name; reading also accepts {"KYC2":null}.
void write_json(std::string& out, KYCLevel level);
// Whole-document read of the JSON form (only white space may follow).
tl::expected<KYCLevel, json::Error> kyc_level_from_json(std::string_view document);

} // namespace cli_common::models
