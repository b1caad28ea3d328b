/*
 * Turns a task type into one English sentence for display. description visits the variant with
 * Describe, and the overload for the active alternative builds its wording through cat. cat
 * appends each part in order through the append overload that matches the part's type. Flags only
 * choose between fixed phrases. Account, token and amount texts go in unchanged, roles and KYC
 * levels as their table names, and 32-bit numbers as decimal digits. Every TaskType alternative
 * needs an overload here, or the std::visit call does not compile.
 */
#include "cli_common/models/description.hpp"

#include <charconv>
#include <cstdint>

namespace cli_common::models {
namespace {

// Values are inserted as they are: texts unquoted, names as names, numbers in decimal.
void append(std::string& out, std::string_view text) {
    out.append(text);
}
void append(std::string& out, Role role) {
    out.append(role.as_str());
}
void append(std::string& out, KYCLevel level) {
    out.append(to_string(level));
}
// Ten characters hold the longest std::uint32_t, 4294967295, so std::to_chars cannot run out of
// room. It writes no terminator, so only the span up to result.ptr is appended; for example, 7
// gives the one character "7".
void append(std::string& out, std::uint32_t number) {
    char digits[10];
    const auto result = std::to_chars(digits, digits + sizeof digits, number);
    out.append(digits, result.ptr);
}

// Builds the text by a left-to-right fold over the parts. String literals and the const char*
// results of the flag ternaries reach the std::string_view overload.
template <class... Parts> std::string cat(const Parts&... parts) {
    std::string out;
    (append(out, parts), ...);
    return out;
}

// One wording per variant; flags choose between wordings or words.
struct Describe {
    std::string operator()(const UploadTokenCode& t) const {
        return cat("Upload token code of version (", t.version, ")");
    }
    std::string operator()(const AbortTask& t) const { return cat("Abort task with key ", t.key_to_abort); }
    std::string operator()(const ChangeRoot& t) const { return cat("Change root account to ", t.new_root); }
    std::string operator()(const SetAdminRole& t) const {
        return t.enable ? cat("Set role '", t.role, "' for account ", t.account)
                        : cat("Revoke role '", t.role, "' from account ", t.account);
    }
    std::string operator()(const DeployToken& t) const {
        return cat("Deploy new token ", t.name, " (", t.symbol, ")");
    }
    std::string operator()(const MigrateToken& t) const {
        return cat("Migrate token to new version ", t.new_version);
    }
    std::string operator()(const SetSymbol& t) const { return cat("Set token symbol to ", t.new_symbol); }
    std::string operator()(const SetDecimals& t) const {
        // Brace conversion to std::uint32_t picks the decimal overload, and a field type that
        // would narrow is refused at compile time. For example, 255 prints as "255".
        return cat("Set token decimals to ", std::uint32_t{t.new_decimals});
    }
    std::string operator()(const FrozeToken& t) const {
        return t.enable ? "Freeze the token" : "Unfreeze the token";
    }
    std::string operator()(const EnableTransfer& t) const {
        return t.enable ? "Enable token transfers" : "Disable token transfers";
    }
    std::string operator()(const MintToken& t) const {
        return cat("Mint ", t.amount, " new tokens to ", t.recipient);
    }
    std::string operator()(const BurnToken& t) const {
        return cat("Burn ", t.amount, " tokens from ", t.from);
    }
    std::string operator()(const SetFeeRecipient& t) const {
        return cat(t.enable ? "Add " : "Remove ", t.recipient, " as fee recipient");
    }
    std::string operator()(const SetFeeSettings& t) const {
        // The enable flag's word comes first, then VIP rate, default rate, min fee and max fee,
        // always in that order.
        return cat(t.enabled ? "Enable" : "Disable", " fees with VIP rate ", t.vip_rate, ", default rate ",
                   t.default_rate, ", min fee ", t.min_fee, ", max fee ", t.max_fee);
    }
    std::string operator()(const EnableFee& t) const {
        return t.enable ? "Enable token fees" : "Disable token fees";
    }
    std::string operator()(const SetFeeRate& t) const {
        return cat("Set the default fee rate to ", t.rate, " and VIP fee rate to ", t.vip_rate);
    }
    std::string operator()(const SetUserFeeRate& t) const {
        return cat("Set a custom fee rate of ", t.rate, " for user ", t.account);
    }
    std::string operator()(const SetVIPAccount& t) const {
        return cat(t.enable ? "Set user " : "Unset user ", t.account, " as VIP account");
    }
    std::string operator()(const EnablePermission& t) const {
        return t.enable ? "Enable token permission control" : "Disable token permission control";
    }
    std::string operator()(const SetPermission& t) const {
        return cat("Set token permission contract to ", t.permission);
    }
    std::string operator()(const SetTokenKYC& t) const {
        return t.enable ? "Enable KYC for the token" : "Disable KYC for the token";
    }
    std::string operator()(const SetUserKYC& t) const {
        return cat("Set the KYC level for user ", t.account, " to ", t.kyc_level);
    }
    std::string operator()(const SetPermissionMode& t) const {
        return cat("Set permission mode: ", t.with_mask ? "mask ON" : "mask OFF", " and ",
                   t.with_kyc ? "KYC ON" : "KYC OFF");
    }
    std::string operator()(const LockUser& t) const {
        return cat(t.lock ? "Lock user " : "Unlock user ", t.account);
    }
    std::string operator()(const SetUserMask& t) const {
        return cat("Set user ", t.account, " mask: ", t.can_send ? "send ON" : "send OFF", ", ",
                   t.can_receive ? "receive ON" : "receive OFF");
    }
};

} // namespace

// std::visit calls the Describe overload for whichever alternative task_type holds. Describe holds
// no state, so a fresh one serves each call.
std::string description(const TaskType& task_type) {
    return std::visit(Describe{}, task_type);
}

} // namespace cli_common::models
