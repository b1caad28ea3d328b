// Role names, identifiers and the JSON form of a role.
#include <array>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_common/models/role.hpp"

namespace {

using cli_common::models::Role;

constexpr std::array<Role::Value, Role::count> all_roles = {
    Role::ROOT,
    Role::DEFAULT_ADMIN_ROLE,
    Role::MINT_ADMIN_ROLE,
    Role::BURN_ADMIN_ROLE,
    Role::COMPLIANCE_ADMIN_ROLE,
    Role::FEE_ADMIN_ROLE,
    Role::FEE_RECIPIENT_ROLE,
    Role::UPGRADER_ROLE,
    Role::PAUSER_ROLE,
};

// Each role is checked three ways against the name at the same index: as_str, stream output and
// from_string. For example, all_roles[3] is BURN_ADMIN_ROLE and names[3] is "BURN_ADMIN_ROLE".
TEST(Role, NamesAreTheEnumeratorsInUpperSnakeCase) {
    const std::array<std::string, Role::count> names = {
        "ROOT",           "DEFAULT_ADMIN_ROLE", "MINT_ADMIN_ROLE", "BURN_ADMIN_ROLE", "COMPLIANCE_ADMIN_ROLE",
        "FEE_ADMIN_ROLE", "FEE_RECIPIENT_ROLE", "UPGRADER_ROLE",   "PAUSER_ROLE",
    };
    // all_roles and names are walked in parallel, so both tables must list the roles in the same
    // order.
    for (std::size_t i = 0; i < Role::count; ++i) {
        const Role role = all_roles[i];
        EXPECT_EQ(role.as_str(), names[i]);
        std::ostringstream stream;
        stream << role;
        EXPECT_EQ(stream.str(), names[i]);
        EXPECT_EQ(Role::from_string(names[i]), role);
    }
}

// Matching ignores the case of ASCII letters only. Any other difference is refused: leading or
// trailing spaces, hyphens for underscores, partial names, digits, the empty string, and bytes
// outside ASCII.
TEST(Role, FromStringFoldsAsciiCaseOnly) {
    struct Case {
        std::string input;
        std::optional<Role::Value> expected; // absent: refused
    };
    const std::vector<Case> cases = {
        {"ROOT", Role::ROOT},
        {"root", Role::ROOT},
        {"rOoT", Role::ROOT},
        {"Mint_Admin_Role", Role::MINT_ADMIN_ROLE},
        {"fee_recipient_role", Role::FEE_RECIPIENT_ROLE},
        {"pauser_role", Role::PAUSER_ROLE},
        {"ROOT ", std::nullopt},
        {" ROOT", std::nullopt},
        {"MINT-ADMIN-ROLE", std::nullopt},
        {"ADMIN", std::nullopt},
        {"0", std::nullopt},
        {"", std::nullopt},
        {"R\xC3\x96OT", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = Role::from_string(c.input);
        // A present expected value needs an exact role match, and an absent one needs a refusal.
        if (c.expected) {
            ASSERT_TRUE(result.has_value()) << c.input;
            EXPECT_EQ(*result, *c.expected) << c.input;
        } else {
            ASSERT_FALSE(result.has_value()) << c.input;
            // The error text is a fixed prefix followed by the input exactly as given, with no
            // trimming or quoting.
            EXPECT_EQ(result.error(), "Invalid role: invalid variant: " + c.input);
        }
    }
    // With empty input, the message ends right after the prefix's colon and space.
    EXPECT_EQ(Role::from_string("").error(), "Invalid role: invalid variant: ");
}

// One identifier is pinned to its exact text; the rest are checked only for shape, for agreement
// with the precomputed value, and for uniqueness.
TEST(Role, IdentifierIsTheKeccakDigestOfTheName) {
    EXPECT_EQ(Role(Role::DEFAULT_ADMIN_ROLE).to_hash(),
              "0x1effbbff9c66c5e59634f24fe842750c60d18891155c32dd155fc2d661a4c86d");
    std::set<std::string> distinct;
    for (const Role role : all_roles) {
        const std::string hash = role.to_hash();
        // 66 characters is the "0x" prefix plus 64 hex digits.
        ASSERT_EQ(hash.size(), 66U) << role;
        EXPECT_EQ(hash.substr(0, 2), "0x");
        // After the prefix, only lowercase hex digits may appear.
        EXPECT_EQ(hash.find_first_not_of("0123456789abcdef", 2), std::string::npos) << hash;
        EXPECT_EQ(role.get_precomputed_hash(), hash) << role;
        distinct.insert(hash);
    }
    // No two roles may share an identifier; a collision would shrink the set below Role::count.
    EXPECT_EQ(distinct.size(), Role::count);
}

TEST(Role, FromHashFindsExactIdentifiersOnly) {
    for (const Role role : all_roles) {
        const std::string hash = role.to_hash();
        EXPECT_EQ(Role::from_hash(hash), role);
        // All hex letters are uppercased, then index 1 is reset to 'x', so only the digits' case
        // differs from the real identifier.
        std::string upper = hash;
        for (auto& c : upper) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        upper[1] = 'x';
        // All of these are refused: different case, no "0x" prefix, surrounding spaces, the empty
        // string and a bare prefix. from_hash therefore matches whole identifiers exactly.
        const std::vector<std::string> refused = {upper, hash.substr(2), " " + hash, hash + " ", "", "0x"};
        for (const auto& text : refused) {
            EXPECT_EQ(Role::from_hash(text), std::nullopt) << text;
        }
    }
}

// Writing gives the name in quotes. Reading folds case like from_string and adds the position of
// any error.
TEST(Role, JsonFormIsTheNameAsAString) {
    for (const Role role : all_roles) {
        std::string out;
        // write_json appends to out, which starts empty here.
        write_json(out, role);
        // Characters, not one-character strings: g++ 12 warns falsely (-Wrestrict) on "x" + std::string.
        EXPECT_EQ(out, '"' + std::string(role.as_str()) + '"');
    }
    struct Case {
        std::string input;
        std::string expected; // role name, or the error
    };
    // Columns point at the end of the offending token: 1 for "3", 4 for "null", and 8 after the
    // closing quote of "nobody".
    const std::vector<Case> cases = {
        {R"("pauser_role")", "PAUSER_ROLE"},
        {R"("MINT_ADMIN_ROLE")", "MINT_ADMIN_ROLE"},
        {"3", "invalid type: integer `3`, expected a string at line 1 column 1"},
        {"null", "invalid type: null, expected a string at line 1 column 4"},
        {R"("nobody")", "Invalid role: invalid variant: nobody at line 1 column 8"},
    };
    for (const auto& c : cases) {
        const auto role = Role::from_json(c.input);
        if (role) {
            EXPECT_EQ(role->as_str(), c.expected) << c.input;
        } else {
            // Every refusal here is well-formed JSON with the wrong content, and is_data must
            // class it that way.
            EXPECT_TRUE(role.error().is_data());
            EXPECT_EQ(role.error().to_string(), c.expected) << c.input;
        }
    }
}

} // namespace
