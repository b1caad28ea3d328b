// Reading stored or submitted task data: whatever decodes, written back and
// decoded again, gives the same value and the same bytes, also when the
// written form is encoded once more as a JSON string. Refusals carry the
// fixed prefix and a message.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <cli_common/json/writer.hpp>
#include <cli_common/models/task_type.hpp>

#include "check.hpp"
#include "text.hpp"

using namespace cli_common::models;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto decoded = get_task_type_from_data(input);
    if (!decoded) {
        constexpr std::string_view prefix = "Failed to parse task data: ";
        FUZZ_CHECK(decoded.error().starts_with(prefix) && decoded.error().size() > prefix.size());
        // The direct form is tried first: what it accepts, the data reader accepts.
        FUZZ_CHECK(!task_type_from_json(input).has_value());
        return 0;
    }
    const auto direct = task_type_from_json(input);
    if (direct) {
        FUZZ_CHECK(*direct == *decoded);
    }

    const std::string written = to_json(*decoded);
    // Compact UTF-8 with control characters escaped, keyed by the type's name.
    FUZZ_CHECK(fuzz::valid_utf8(written));
    for (const char c : written) {
        FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
    }
    const auto name = get_task_typename(*decoded);
    FUZZ_CHECK(written.starts_with("{\"" + std::string(name) + "\":{") && written.ends_with("}}"));

    const auto again = get_task_type_from_data(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *decoded);
    FUZZ_CHECK(to_json(*again) == written);

    std::string encoded_twice;
    cli_common::json::write_string(encoded_twice, written);
    const auto unwrapped = get_task_type_from_data(encoded_twice);
    FUZZ_CHECK(unwrapped.has_value());
    FUZZ_CHECK(*unwrapped == *decoded);
    return 0;
}
