#pragma once
// The catalogue of task types: the one place that names every variant, its
// fields and their types. Everything else (the structs, the variant, type
// names, JSON reading and writing, error texts) is generated from this list, so
// a new task type is one more line here (plus its wording in description.cpp).
//
// VARIANT(Name, fields) with fields written as FIELD(type, name) FIELD(...) ...
// Field types: std::string, bool, std::uint8_t, std::uint32_t, Role, KYCLevel.
// Order matters: it is the order of the variants and of each variant's fields.

// clang-format off
#define CLI_COMMON_TASK_TYPES(VARIANT, FIELD)                                                          \
    VARIANT(UploadTokenCode, FIELD(std::string, version))                                             \
    VARIANT(AbortTask, FIELD(std::string, key_to_abort))                                              \
    VARIANT(ChangeRoot, FIELD(std::string, new_root))                                                 \
    VARIANT(SetAdminRole, FIELD(std::string, account) FIELD(Role, role) FIELD(bool, enable))          \
    VARIANT(DeployToken, FIELD(std::string, name) FIELD(std::string, symbol))                         \
    VARIANT(MigrateToken, FIELD(std::string, new_version))                                            \
    VARIANT(SetSymbol, FIELD(std::string, new_symbol))                                                \
    VARIANT(SetDecimals, FIELD(std::uint8_t, new_decimals))                                           \
    VARIANT(FrozeToken, FIELD(bool, enable))                                                          \
    VARIANT(EnableTransfer, FIELD(bool, enable))                                                      \
    VARIANT(MintToken, FIELD(std::string, amount) FIELD(std::string, recipient))                      \
    VARIANT(BurnToken, FIELD(std::string, amount) FIELD(std::string, from))                           \
    VARIANT(SetFeeRecipient, FIELD(std::string, recipient) FIELD(bool, enable))                       \
    VARIANT(SetFeeSettings, FIELD(bool, enabled) FIELD(std::uint32_t, vip_rate)                       \
                            FIELD(std::uint32_t, default_rate) FIELD(std::string, min_fee)            \
                            FIELD(std::string, max_fee))                                              \
    VARIANT(EnableFee, FIELD(bool, enable))                                                           \
    VARIANT(SetFeeRate, FIELD(std::uint32_t, rate) FIELD(std::uint32_t, vip_rate))                    \
    VARIANT(SetUserFeeRate, FIELD(std::string, account) FIELD(std::uint32_t, rate))                   \
    VARIANT(SetVIPAccount, FIELD(std::string, account) FIELD(bool, enable))                           \
    VARIANT(EnablePermission, FIELD(bool, enable))                                                    \
    VARIANT(SetPermission, FIELD(std::string, permission))                                            \
    VARIANT(SetTokenKYC, FIELD(bool, enable))                                                         \
    VARIANT(SetUserKYC, FIELD(std::string, account) FIELD(KYCLevel, kyc_level))                       \
    VARIANT(SetPermissionMode, FIELD(bool, with_mask) FIELD(bool, with_kyc))                          \
    VARIANT(LockUser, FIELD(std::string, account) FIELD(bool, lock))                                  \
    VARIANT(SetUserMask, FIELD(std::string, account) FIELD(bool, can_send) FIELD(bool, can_receive))
// clang-format on
