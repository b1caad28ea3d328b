#pragma once
// The KYC level that a SetUserKYC task assigns to a user.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace cli_common::json {
class Reader;
}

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
bool read_json(json::Reader& reader, KYCLevel& out);

} // namespace cli_common::models
