// The task type catalogue: JSON forms of all variants, type names, the reading
// rules with their messages, and get_task_type_from_data.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cli_common/models/task_type.hpp"

namespace {

using namespace cli_common::models;

// The full variant list, in the order that unknown-variant messages print it. Unlike
// variant_names(), it includes EnableFee. It must match the declaration order of TaskType.
const std::string all_variants =
    "`UploadTokenCode`, `AbortTask`, `ChangeRoot`, `SetAdminRole`, `DeployToken`, `MigrateToken`, "
    "`SetSymbol`, "
    "`SetDecimals`, `FrozeToken`, `EnableTransfer`, `MintToken`, `BurnToken`, `SetFeeRecipient`, "
    "`SetFeeSettings`, `EnableFee`, `SetFeeRate`, `SetUserFeeRate`, `SetVIPAccount`, `EnablePermission`, "
    "`SetPermission`, `SetTokenKYC`, `SetUserKYC`, `SetPermissionMode`, `LockUser`, `SetUserMask`";

// Tables hold makers rather than TaskType values: g++ 12 takes minutes and
// gigabytes to compile a long braced list of std::variant elements.
using Make = TaskType (*)();

// One catalogue row: a maker for a sample value, the name get_task_typename must give, and the
// exact compact JSON to_json must produce.
struct Variant {
    Make make;
    std::string_view name;
    std::string_view json;
};

// One value of every variant, in declaration order, with its compact JSON form.
const std::vector<Variant>& catalogue() {
    // Built once on the first call and then returned by reference. The row order must follow
    // TaskType's declaration order, because the test compares each value's index() with its row
    // number.
    static const std::vector<Variant> variants = {
        {[] { return TaskType{UploadTokenCode{"1.2.0"}}; }, "UploadTokenCode",
         R"({"UploadTokenCode":{"version":"1.2.0"}})"},
        {[] { return TaskType{AbortTask{"k-17"}}; }, "AbortTask", R"({"AbortTask":{"key_to_abort":"k-17"}})"},
        {[] { return TaskType{ChangeRoot{"0xr"}}; }, "ChangeRoot", R"({"ChangeRoot":{"new_root":"0xr"}})"},
        {[] {
             return TaskType{SetAdminRole{"0x01", Role::MINT_ADMIN_ROLE, true}};
         },
         "SetAdminRole", R"({"SetAdminRole":{"account":"0x01","role":"MINT_ADMIN_ROLE","enable":true}})"},
        {[] {
             return TaskType{DeployToken{"Gold", "GLD"}};
         },
         "DeployToken", R"({"DeployToken":{"name":"Gold","symbol":"GLD"}})"},
        {[] { return TaskType{MigrateToken{"2"}}; }, "MigrateToken",
         R"({"MigrateToken":{"new_version":"2"}})"},
        {[] { return TaskType{SetSymbol{"SLV"}}; }, "SetSymbol", R"({"SetSymbol":{"new_symbol":"SLV"}})"},
        {[] { return TaskType{SetDecimals{18}}; }, "SetDecimals", R"({"SetDecimals":{"new_decimals":18}})"},
        {[] { return TaskType{FrozeToken{true}}; }, "FrozeToken", R"({"FrozeToken":{"enable":true}})"},
        {[] { return TaskType{EnableTransfer{false}}; }, "EnableTransfer",
         R"({"EnableTransfer":{"enable":false}})"},
        {[] {
             return TaskType{MintToken{"1000", "0x02"}};
         },
         "MintToken", R"({"MintToken":{"amount":"1000","recipient":"0x02"}})"},
        {[] {
             return TaskType{BurnToken{"5", "0x03"}};
         },
         "BurnToken", R"({"BurnToken":{"amount":"5","from":"0x03"}})"},
        {[] {
             return TaskType{SetFeeRecipient{"0x04", true}};
         },
         "SetFeeRecipient", R"({"SetFeeRecipient":{"recipient":"0x04","enable":true}})"},
        {[] {
             // Fields are written in declaration order (enabled, vip_rate, default_rate, min_fee,
             // max_fee), not alphabetically.
             return TaskType{SetFeeSettings{true, 5, 10, "1", "100"}};
         },
         "SetFeeSettings",
         R"({"SetFeeSettings":{"enabled":true,"vip_rate":5,"default_rate":10,"min_fee":"1","max_fee":"100"}})"},
        {[] { return TaskType{EnableFee{true}}; }, "EnableFee", R"({"EnableFee":{"enable":true}})"},
        {[] {
             return TaskType{SetFeeRate{10, 5}};
         },
         "SetFeeRate", R"({"SetFeeRate":{"rate":10,"vip_rate":5}})"},
        {[] {
             // The largest 32-bit rate must survive writing and reading unchanged.
             return TaskType{SetUserFeeRate{"0x05", 4294967295U}};
         },
         "SetUserFeeRate", R"({"SetUserFeeRate":{"account":"0x05","rate":4294967295}})"},
        {[] {
             return TaskType{SetVIPAccount{"0x06", false}};
         },
         "SetVIPAccount", R"({"SetVIPAccount":{"account":"0x06","enable":false}})"},
        {[] { return TaskType{EnablePermission{true}}; }, "EnablePermission",
         R"({"EnablePermission":{"enable":true}})"},
        {[] { return TaskType{SetPermission{"0xperm"}}; }, "SetPermission",
         R"({"SetPermission":{"permission":"0xperm"}})"},
        {[] { return TaskType{SetTokenKYC{false}}; }, "SetTokenKYC", R"({"SetTokenKYC":{"enable":false}})"},
        {[] {
             return TaskType{SetUserKYC{"0x01", KYCLevel::KYC2}};
         },
         "SetUserKYC", R"({"SetUserKYC":{"account":"0x01","kyc_level":"KYC2"}})"},
        {[] {
             return TaskType{SetPermissionMode{true, false}};
         },
         "SetPermissionMode", R"({"SetPermissionMode":{"with_mask":true,"with_kyc":false}})"},
        {[] {
             return TaskType{LockUser{"a", true}};
         },
         "LockUser", R"({"LockUser":{"account":"a","lock":true}})"},
        {[] {
             return TaskType{SetUserMask{"0x07", false, true}};
         },
         "SetUserMask", R"({"SetUserMask":{"account":"0x07","can_send":false,"can_receive":true}})"},
    };
    return variants;
}

// For each row, this checks the variant index, the type name, the exact written form, and reading
// back through both entry points.
TEST(TaskType, EveryVariantWritesReadsAndNamesItself) {
    // A variant added to TaskType but not to the catalogue fails here first.
    ASSERT_EQ(catalogue().size(), task_type_count);
    for (std::size_t i = 0; i < catalogue().size(); ++i) {
        const auto& v = catalogue()[i];
        const TaskType value = v.make();
        EXPECT_EQ(value.index(), i) << v.name;
        EXPECT_EQ(get_task_typename(value), v.name);
        EXPECT_EQ(to_json(value), v.json);
        EXPECT_EQ(task_type_from_json(v.json), value) << v.json;
        // get_task_type_from_data must also accept a plain object that is not wrapped in a JSON
        // string.
        EXPECT_EQ(get_task_type_from_data(v.json), value) << v.json;
    }
}

// variant_names() skips EnableFee and keeps declaration order for the other 24. EnableFee sits at
// catalogue index 14, so from there each name moves up one place.
TEST(TaskType, VariantNamesLeaveOutEnableFee) {
    const auto names = variant_names();
    ASSERT_EQ(names.size(), 24U);
    std::size_t listed = 0;
    for (const auto& v : catalogue()) {
        if (v.name == "EnableFee") {
            continue;
        }
        EXPECT_EQ(names[listed], v.name);
        ++listed;
    }
    // SetFeeSettings keeps index 13, and SetFeeRate moves from catalogue index 15 to 14.
    EXPECT_EQ(names[13], "SetFeeSettings");
    EXPECT_EQ(names[14], "SetFeeRate");
}

TEST(TaskType, WritesTextsEscaped) {
    EXPECT_EQ(to_json(TaskType{MintToken{"1\"0", "a\\b\n\x01/\xC3\xA9"}}),
              "{\"MintToken\":{\"amount\":\"1\\\"0\",\"recipient\":\"a\\\\b\\n\\u0001/\xC3\xA9\"}}");
}

TEST(TaskType, ReadsEquivalentForms) {
    struct Case {
        std::string_view input;
        Make expected;
    };
    const std::vector<Case> cases = {
        {R"({"SetFeeRate":{"vip_rate":5,"rate":10}})",
         [] {
             return TaskType{SetFeeRate{10, 5}};
         }},
        {R"({"SetFeeRate":[10,5]})",
         [] {
             return TaskType{SetFeeRate{10, 5}};
         }},
        {" {\n\t\"SetFeeRate\" : [ 10 , 5 ] } \r\n",
         [] {
             return TaskType{SetFeeRate{10, 5}};
         }},
        {R"({"LockUser":{"account":"a","lock":true,"note":1}})",
         [] {
             return TaskType{LockUser{"a", true}};
         }},
        {R"({"LockUser":{"note":{"deep":[[{}],"x"]},"lock":false,"account":""}})",
         [] {
             return TaskType{LockUser{"", false}};
         }},
        {R"({"SetAdminRole":{"account":"a","role":"mint_admin_role","enable":false}})",
         [] {
             return TaskType{SetAdminRole{"a", Role::MINT_ADMIN_ROLE, false}};
         }},
        {R"({"SetUserKYC":{"account":"a","kyc_level":{"KYC4":null}}})",
         [] {
             return TaskType{SetUserKYC{"a", KYCLevel::KYC4}};
         }},
        {R"({"SetDecimals":{"new_decimals":0}})", [] { return TaskType{SetDecimals{0}}; }},
        {R"({"SetDecimals":{"new_decimals":255}})", [] { return TaskType{SetDecimals{255}}; }},
        {R"({"MintToken":{"amount":"","recipient":"\u0041"}})",
         [] {
             return TaskType{MintToken{"", "A"}};
         }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(task_type_from_json(c.input), c.expected()) << c.input;
    }
    // Written back: the decoded value in its canonical form, or the error.
    const auto rewritten = [](std::string_view input) {
        const auto value = task_type_from_json(input);
        return value ? to_json(*value) : "error: " + value.error().to_string();
    };
    EXPECT_EQ(rewritten(R"({"SetFeeRate":{"vip_rate":5,"rate":10}})"),
              R"({"SetFeeRate":{"rate":10,"vip_rate":5}})");
    EXPECT_EQ(rewritten(R"({"LockUser":{"account":"a","lock":true,"note":1}})"),
              R"({"LockUser":{"account":"a","lock":true}})");
    EXPECT_EQ(rewritten(R"({"SetAdminRole":{"account":"a","role":"mint_admin_role","enable":false}})"),
              R"({"SetAdminRole":{"account":"a","role":"MINT_ADMIN_ROLE","enable":false}})");
}

// Each case has exactly one problem, or the first one that reading meets. The message names that
// problem and the column where reading stopped.
TEST(TaskType, RefusesWithTheFirstProblemInReadingOrder) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // The value as a whole.
        {R"("EnableFee")", "invalid type: unit variant, expected struct variant at line 1 column 11"},
        {R"("enablefee")",
         "unknown variant `enablefee`, expected one of " + all_variants + " at line 1 column 11"},
        {"5", "expected value at line 1 column 1"},
        {"[]", "expected value at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{}", "key must be a string at line 1 column 2"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{", "EOF while parsing a value at line 1 column 1"},
        {R"({"FreezeToken":{"enable":true}})",
         "unknown variant `FreezeToken`, expected one of " + all_variants + " at line 1 column 14"},
        {R"({"AbortTask" {}})", "expected `:` at line 1 column 14"},
        {R"({"AbortTask":)", "EOF while parsing a value at line 1 column 13"},
        {R"({"AbortTask":{"key_to_abort":"k"},"ChangeRoot":{"new_root":"r"}})",
         "expected value at line 1 column 33"},
        {R"({"AbortTask":{"key_to_abort":"k"} x)", "expected value at line 1 column 34"},
        {R"({"AbortTask":{"key_to_abort":"k"})", "EOF while parsing an object at line 1 column 33"},
        {R"({"AbortTask":{"key_to_abort":"k"}} x)", "trailing characters at line 1 column 36"},
        // The variant's fields.
        {R"({"AbortTask":"k"})",
         "invalid type: string \"k\", expected struct variant TaskType::AbortTask at line 1 column 16"},
        {R"({"AbortTask":null})",
         "invalid type: null, expected struct variant TaskType::AbortTask at line 1 column 17"},
        {R"({"SetFeeRate":[10]})", "invalid length 1, expected struct variant TaskType::SetFeeRate with 2 "
                                   "elements at line 1 column 18"},
        {R"({"SetDecimals":[]})", "invalid length 0, expected struct variant TaskType::SetDecimals with 1 "
                                  "element at line 1 column 17"},
        {R"({"MintToken":["1"]})",
         "invalid length 1, expected struct variant TaskType::MintToken with 2 elements at line 1 column 18"},
        {R"({"SetFeeRate":[10,5,1]})", "trailing characters at line 1 column 21"},
        {R"({"SetFeeRate":[10,5,]})", "trailing comma at line 1 column 21"},
        {R"({"LockUser":{"account":"a"}})", "missing field `lock` at line 1 column 27"},
        {R"({"LockUser":{"lock":true}})", "missing field `account` at line 1 column 25"},
        {R"({"LockUser":{"lock":true,"lock":false}})", "duplicate field `lock` at line 1 column 31"},
        {R"({"SetDecimals":{"new_decimals":256}})",
         "invalid value: integer `256`, expected u8 at line 1 column 34"},
        {R"({"SetDecimals":{"new_decimals":-1}})",
         "invalid value: integer `-1`, expected u8 at line 1 column 33"},
        {R"({"SetDecimals":{"new_decimals":18.0}})",
         "invalid type: floating point `18.0`, expected u8 at line 1 column 35"},
        {R"({"SetDecimals":{"new_decimals":"18"}})",
         "invalid type: string \"18\", expected u8 at line 1 column 35"},
        {R"({"SetFeeRate":{"rate":4294967296,"vip_rate":1}})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 32"},
        {R"({"MintToken":{"amount":1000,"recipient":"0x01"}})",
         "invalid type: integer `1000`, expected a string at line 1 column 27"},
        {R"({"FrozeToken":{"enable":"yes"}})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 29"},
        {R"({"FrozeToken":{"enable":tru}})", "expected ident at line 1 column 28"},
        {R"({"SetUserKYC":{"account":"a","kyc_level":"kyc1"}})",
         "unknown variant `kyc1`, expected one of `KYC0`, `KYC1`, `KYC2`, `KYC3`, `KYC4` at line 1 column "
         "47"},
        {R"({"SetAdminRole":{"account":"a","role":"boss","enable":true}})",
         "Invalid role: invalid variant: boss at line 1 column 44"},
        {R"({"SetAdminRole":{"account":"a","enable":true,"role":"boss"}})",
         "Invalid role: invalid variant: boss at line 1 column 59"},
        {R"({"SetAdminRole":["a","boss",true]})", "Invalid role: invalid variant: boss at line 1 column 27"},
    };
    for (const auto& c : cases) {
        const auto result = task_type_from_json(c.input);
        ASSERT_FALSE(result.has_value()) << c.input;
        EXPECT_EQ(result.error().to_string(), c.expected) << c.input;
    }
}

// The path leads through the variant's name to the field, array position or
// enumeration key where the error lies; a member with an empty name is a
// segment of its own.
TEST(TaskType, NamesThePathOfAnError) {
    struct Case {
        std::string input;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {R"({"FrozeToken":{"enable":tru}})", "FrozeToken.enable: expected ident at line 1 column 28"},
        {R"({"SetAdminRole":{"":tru}})", "SetAdminRole.: expected ident at line 1 column 24"},
        {R"({"LockUser":{"account":"a","":[1,]}})", "LockUser.: trailing comma at line 1 column 34"},
        {R"({"SetFeeRate":[10,"x"]})",
         "SetFeeRate[1]: invalid type: string \"x\", expected u32 at line 1 column 21"},
        {R"({"SetUserKYC":["a",{"KYC1":1}]})",
         "SetUserKYC[1].KYC1: invalid type: integer `1`, expected unit at line 1 column 28"},
        {R"({"LockUser":{"account":"a"}})", "LockUser: missing field `lock` at line 1 column 27"},
        {R"({"":{}})", "unknown variant ``, expected one of " + all_variants + " at line 1 column 3"},
    };
    for (const auto& c : cases) {
        const auto result = task_type_from_json(c.input);
        ASSERT_FALSE(result.has_value()) << c.input;
        EXPECT_EQ(result.error().detail(), c.detail) << c.input;
    }
}

// The input is first read as a task type. If that fails, it is read as a JSON string whose
// contents are then read as a task type. Every error is returned as plain text behind a fixed
// prefix.
TEST(TaskType, FromDataRemovesOneLevelOfStringEncoding) {
    struct Case {
        std::string input;
        std::string expected; // JSON form of the result, or the error message
    };
    const std::string prefix = "Failed to parse task data: ";
    const std::vector<Case> cases = {
        {R"({"AbortTask":{"key_to_abort":"task-0001"}})", R"({"AbortTask":{"key_to_abort":"task-0001"}})"},
        {R"("{\"AbortTask\":{\"key_to_abort\":\"task-0001\"}}")",
         R"({"AbortTask":{"key_to_abort":"task-0001"}})"},
        {" \"{ \\\"SetFeeRate\\\": [1, 2] }\" \n", R"({"SetFeeRate":{"rate":1,"vip_rate":2}})"},
        // An object that is not a task type: the second read's message is kept.
        {R"({"AbortTask":{}})", prefix + "invalid type: map, expected a string at line 1 column 0"},
        {R"({"Foo":1})", prefix + "invalid type: map, expected a string at line 1 column 0"},
        {"", prefix + "EOF while parsing a value at line 1 column 0"},
        {"xyz", prefix + "expected value at line 1 column 1"},
        {"not json", prefix + "expected ident at line 1 column 2"},
        {"42", prefix + "invalid type: integer `42`, expected a string at line 1 column 2"},
        {R"("EnableFee")", prefix + "expected value at line 1 column 1"},
        {R"("\"EnableFee\"")",
         prefix + "invalid type: unit variant, expected struct variant at line 1 column 11"},
        {R"("{\"AbortTask\":{}}")", prefix + "missing field `key_to_abort` at line 1 column 15"},
        // The message carries no field path, so an empty member name leaves no trace.
        {R"("{\"SetAdminRole\":{\"\":tru}}")", prefix + "expected ident at line 1 column 24"},
        {R"("{\"AbortTask\":{\"key_to_abort\":\"k\"}}" x)",
         prefix + "trailing characters at line 1 column 44"},
        // Only one level of encoding is removed.
        {R"("\"{\\\"AbortTask\\\":{\\\"key_to_abort\\\":\\\"k\\\"}}\"")",
         prefix + "unknown variant `{\"AbortTask\":{\"key_to_abort\":\"k\"}}`, expected one of " +
             all_variants + " at line 1 column 42"},
    };
    for (const auto& c : cases) {
        const auto result = get_task_type_from_data(c.input);
        // Each result is compared as its written JSON form, or as the error text.
        EXPECT_EQ(result ? to_json(*result) : result.error(), c.expected) << c.input;
    }
}

} // namespace
