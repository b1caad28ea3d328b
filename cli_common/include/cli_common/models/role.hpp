#pragma once
// The access roles of the managed token contract and their 32-byte identifiers.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "cli_common/json/error.hpp"

namespace cli_common::models {

class Role {
public:
    // Declaration order matters: every search below goes through it.
    enum Value : std::uint8_t {
        ROOT,
        DEFAULT_ADMIN_ROLE,
        MINT_ADMIN_ROLE,
        BURN_ADMIN_ROLE,
        COMPLIANCE_ADMIN_ROLE,
        FEE_ADMIN_ROLE,
        FEE_RECIPIENT_ROLE,
        UPGRADER_ROLE,
        PAUSER_ROLE,
    };
    static constexpr std::size_t count = 9;

    constexpr Role() noexcept = default;
    constexpr Role(Value value) noexcept : value_(value) {}      // NOLINT(google-explicit-constructor)
    constexpr operator Value() const noexcept { return value_; } // NOLINT(google-explicit-constructor)
    [[nodiscard]] constexpr Value value() const noexcept { return value_; }

    // Name match without regard to ASCII case; error "Invalid role: invalid variant: <text>".
    static tl::expected<Role, std::string> from_string(std::string_view text);
    // Whole-document read of the JSON form (only white space may follow).
    static tl::expected<Role, json::Error> from_json(std::string_view document);
    // The upper-snake-case name, e.g. "MINT_ADMIN_ROLE".
    [[nodiscard]] std::string_view as_str() const noexcept;
    // "0x" + lower-case hex of Keccak-256 (Ethereum's variant) of the name, computed now.
    [[nodiscard]] std::string to_hash() const;
    // The same identifier, from a built-in table where one exists.
    [[nodiscard]] std::string get_precomputed_hash() const;
    // The role whose identifier is exactly `hash`, if any.
    static std::optional<Role> from_hash(std::string_view hash);

private:
    Value value_ = ROOT;
};

std::ostream& operator<<(std::ostream& out, Role role);

// JSON: a string holding the name. Reading matches names without regard to
// ASCII case; a bad name fails with the from_string message.
void write_json(std::string& out, Role role);

} // namespace cli_common::models
