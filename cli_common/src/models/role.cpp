/*
 * Converts Role values to and from their names, hex hash identifiers and JSON strings. The names
 * table is indexed by the Role value, so its order must follow Role::Value. keccak_hex hashes a
 * name with CryptoPP's Keccak_256 and writes it as 0x plus 64 lowercase hex digits. to_hash
 * applies it to as_str, while get_precomputed_hash reads a stored table for every role but ROOT.
 */
#include "cli_common/models/role.hpp"

#include <array>
#include <ostream>

#include <cryptopp/keccak.h>

#include "cli_common/ascii.hpp"
#include "enum_json.hpp"
#include "read_json.hpp"

namespace cli_common::models {
namespace {

constexpr std::array<std::string_view, Role::count> names = {
    "ROOT",           "DEFAULT_ADMIN_ROLE", "MINT_ADMIN_ROLE", "BURN_ADMIN_ROLE", "COMPLIANCE_ADMIN_ROLE",
    "FEE_ADMIN_ROLE", "FEE_RECIPIENT_ROLE", "UPGRADER_ROLE",   "PAUSER_ROLE",
};

// Identifiers of every role but ROOT, which is hashed on each call.
constexpr std::array<std::string_view, Role::count> precomputed = {
    "",
    "0x1effbbff9c66c5e59634f24fe842750c60d18891155c32dd155fc2d661a4c86d",
    "0x4c02318d8c3aadc98ccf18aebbf3126f651e0c3f6a1de5ff8edcf6724a2ad5c2",
    "0x0a30bae60ea06f344bebb63f4eb39612b0328589ecd1132302e75991373fee2d",
    "0x6390f5a69ff59edce8e461308dbd399b74f0414e629057022cbc92159a014c76",
    "0x349eec46d2c564a125684d1934a6120a70cc341d3a26d362e358a775e07dec17",
    "0xb6edeab710812f8917b946c63c63b900f456e6a1abea66a90b1f8277f035664b",
    "0x189ab7a9244df0848122154315af71fe140f3db0fe014031783b0946b8c9d2e3",
    "0x65d7a28e3265b37a6474929f336521b332c1681b933f6cb9f3376673440d862a",
};

std::string keccak_hex(std::string_view text) {
    CryptoPP::Keccak_256 hash;
    std::array<CryptoPP::byte, CryptoPP::Keccak_256::DIGESTSIZE> digest{};
    hash.CalculateDigest(digest.data(), reinterpret_cast<const CryptoPP::byte*>(text.data()), text.size());
    std::string out = "0x";
    out.reserve(2 + 2 * digest.size());
    // The high nibble is written first, so the byte 0xAB gives "ab". The 32-byte digest makes the
    // result always 66 characters.
    for (const auto byte : digest) {
        out.push_back(ascii::lower_hex_digits[byte >> 4]);
        out.push_back(ascii::lower_hex_digits[byte & 0xF]);
    }
    return out;
}

} // namespace

tl::expected<Role, std::string> Role::from_string(std::string_view text) {
    for (std::size_t i = 0; i < count; ++i) {
        // ASCII case is ignored, so "burn_admin_role" yields BURN_ADMIN_ROLE. The error message
        // keeps the caller's text as given.
        if (ascii::equal_ignoring_case(names[i], text)) {
            return Role(static_cast<Value>(i));
        }
    }
    std::string message = "Invalid role: invalid variant: ";
    message.append(text);
    return tl::unexpected(std::move(message));
}

std::string_view Role::as_str() const noexcept {
    return names[value_];
}

std::string Role::to_hash() const {
    return keccak_hex(as_str());
}

std::string Role::get_precomputed_hash() const {
    // ROOT's table entry is never read, because this branch hashes its name instead.
    if (value_ == ROOT) {
        return to_hash();
    }
    return std::string(precomputed[value_]);
}

// Hashes every name on each call and compares the strings exactly. Only the lowercase 0x form that
// keccak_hex produces can match.
std::optional<Role> Role::from_hash(std::string_view hash) {
    for (std::size_t i = 0; i < count; ++i) {
        const Role role(static_cast<Value>(i));
        if (role.to_hash() == hash) {
            return role;
        }
    }
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, Role role) {
    return out << role.as_str();
}

void write_json(std::string& out, Role role) {
    detail::write_name(out, role.as_str());
}

tl::expected<Role, json::Error> Role::from_json(std::string_view document) {
    return json::detail::read_document<Role>(document);
}

// Only the string form is accepted. It is read case-insensitively through from_string, and a bad
// name becomes a data error carrying from_string's message.
bool read_json(json::detail::Reader& reader, Role& out) {
    std::string_view text;
    if (!reader.read_string_view(text)) {
        return false;
    }
    auto role = Role::from_string(text);
    if (!role) {
        return reader.fail_data(std::move(role.error()));
    }
    out = *role;
    return true;
}

} // namespace cli_common::models
