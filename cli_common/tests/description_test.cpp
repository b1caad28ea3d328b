// English descriptions: every wording, flags choosing wordings, values unescaped.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cli_common/models/description.hpp"

namespace {

using namespace cli_common::models;

// Runs each case through description and marks the alternative it holds. Every index below
// task_type_count must then be marked, so a new TaskType alternative without a case here fails the
// test.
TEST(Description, EveryWording) {
    // Makers rather than values: g++ 12 chokes on long braced lists of std::variant.
    struct Case {
        // Captureless lambdas convert to this plain function pointer.
        TaskType (*make)();
        std::string_view expected;
    };
    const std::vector<Case> cases = {
        {[] { return TaskType{UploadTokenCode{"1.2"}}; }, "Upload token code of version (1.2)"},
        {[] { return TaskType{UploadTokenCode{""}}; }, "Upload token code of version ()"},
        {[] { return TaskType{AbortTask{"k-1"}}; }, "Abort task with key k-1"},
        {[] { return TaskType{ChangeRoot{"0xr"}}; }, "Change root account to 0xr"},
        {[] {
             // The aggregate order is account, role, enable. false selects the Revoke wording,
             // with "from" instead of "for".
             return TaskType{SetAdminRole{"0x01", Role::BURN_ADMIN_ROLE, true}};
         },
         "Set role 'BURN_ADMIN_ROLE' for account 0x01"},
        {[] {
             return TaskType{SetAdminRole{"0x01", Role::BURN_ADMIN_ROLE, false}};
         },
         "Revoke role 'BURN_ADMIN_ROLE' from account 0x01"},
        {[] {
             return TaskType{DeployToken{"Gold", "GLD"}};
         },
         "Deploy new token Gold (GLD)"},
        {[] { return TaskType{MigrateToken{"2.0"}}; }, "Migrate token to new version 2.0"},
        {[] { return TaskType{SetSymbol{"SLV"}}; }, "Set token symbol to SLV"},
        {[] { return TaskType{SetDecimals{0}}; }, "Set token decimals to 0"},
        {[] { return TaskType{SetDecimals{255}}; }, "Set token decimals to 255"},
        {[] { return TaskType{FrozeToken{true}}; }, "Freeze the token"},
        {[] { return TaskType{FrozeToken{false}}; }, "Unfreeze the token"},
        {[] { return TaskType{EnableTransfer{true}}; }, "Enable token transfers"},
        {[] { return TaskType{EnableTransfer{false}}; }, "Disable token transfers"},
        {[] {
             // Amounts are texts and are inserted character for character.
             return TaskType{MintToken{"1000", "0x02"}};
         },
         "Mint 1000 new tokens to 0x02"},
        {[] {
             return TaskType{BurnToken{"5", "0x03"}};
         },
         "Burn 5 tokens from 0x03"},
        {[] {
             // true selects the Add wording and false the Remove wording.
             return TaskType{SetFeeRecipient{"0x04", true}};
         },
         "Add 0x04 as fee recipient"},
        {[] {
             return TaskType{SetFeeRecipient{"0x04", false}};
         },
         "Remove 0x04 as fee recipient"},
        {[] {
             // The positional fields give VIP rate 5 and default rate 10, which the wording prints
             // in that order. Min fee and max fee are texts.
             return TaskType{SetFeeSettings{true, 5, 10, "1", "100"}};
         },
         "Enable fees with VIP rate 5, default rate 10, min fee 1, max fee 100"},
        {[] {
             return TaskType{SetFeeSettings{false, 5, 10, "1", "100"}};
         },
         "Disable fees with VIP rate 5, default rate 10, min fee 1, max fee 100"},
        {[] { return TaskType{EnableFee{true}}; }, "Enable token fees"},
        {[] { return TaskType{EnableFee{false}}; }, "Disable token fees"},
        {[] {
             // 4294967295 is the largest std::uint32_t and fills the ten-character digit buffer
             // exactly.
             return TaskType{SetFeeRate{10, 4294967295U}};
         },
         "Set the default fee rate to 10 and VIP fee rate to 4294967295"},
        {[] {
             return TaskType{SetUserFeeRate{"0x05", 7}};
         },
         "Set a custom fee rate of 7 for user 0x05"},
        {[] {
             return TaskType{SetVIPAccount{"0x06", true}};
         },
         "Set user 0x06 as VIP account"},
        {[] {
             return TaskType{SetVIPAccount{"0x06", false}};
         },
         "Unset user 0x06 as VIP account"},
        {[] { return TaskType{EnablePermission{true}}; }, "Enable token permission control"},
        {[] { return TaskType{EnablePermission{false}}; }, "Disable token permission control"},
        {[] { return TaskType{SetPermission{"0xp"}}; }, "Set token permission contract to 0xp"},
        {[] { return TaskType{SetTokenKYC{true}}; }, "Enable KYC for the token"},
        {[] { return TaskType{SetTokenKYC{false}}; }, "Disable KYC for the token"},
        {[] {
             // KYC4 is the last table name and prints as its name.
             return TaskType{SetUserKYC{"a", KYCLevel::KYC4}};
         },
         "Set the KYC level for user a to KYC4"},
        {[] {
             // Each flag maps to its own ON or OFF word independently, so both mixed combinations
             // are checked.
             return TaskType{SetPermissionMode{true, false}};
         },
         "Set permission mode: mask ON and KYC OFF"},
        {[] {
             return TaskType{SetPermissionMode{false, true}};
         },
         "Set permission mode: mask OFF and KYC ON"},
        {[] {
             return TaskType{LockUser{"u", true}};
         },
         "Lock user u"},
        {[] {
             return TaskType{LockUser{"u", false}};
         },
         "Unlock user u"},
        {[] {
             // The fields here are account, can_send and can_receive.
             return TaskType{SetUserMask{"0x01", false, true}};
         },
         "Set user 0x01 mask: send OFF, receive ON"},
        {[] {
             return TaskType{SetUserMask{"0x01", true, false}};
         },
         "Set user 0x01 mask: send ON, receive OFF"},
        // Texts are inserted as they are.
        {[] {
             // The quote and newline appear raw in the output, because description does no
             // escaping.
             return TaskType{LockUser{"a\"b\nc", true}};
         },
         "Lock user a\"b\nc"},
    };
    // One flag per alternative index, sized from task_type_count.
    std::vector<bool> covered(task_type_count, false);
    for (const auto& c : cases) {
        const TaskType task_type = c.make();
        EXPECT_EQ(description(task_type), c.expected);
        covered[task_type.index()] = true;
    }
    for (std::size_t i = 0; i < covered.size(); ++i) {
        EXPECT_TRUE(covered[i]) << "no description case for variant " << i;
    }
}

TEST(Description, OfTaskDataReadFromJson) {
    // The lowercase role parses because role names are read ignoring ASCII case. It still prints
    // in the table's uppercase form.
    const auto task_type = get_task_type_from_data(
        R"({"SetAdminRole":{"account":"0x01","role":"burn_admin_role","enable":false}})");
    ASSERT_TRUE(task_type.has_value());
    EXPECT_EQ(description(*task_type), "Revoke role 'BURN_ADMIN_ROLE' from account 0x01");
}

} // namespace
