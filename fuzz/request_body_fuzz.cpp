// Decoding of the creation and update bodies: every input either decodes to
// UTF-8 texts or is refused with a message and a position inside the input;
// a body good enough for an update is a creation body with the same values.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <cli_common/models/task.hpp>

#include "check.hpp"
#include "text.hpp"

namespace {

using cli_common::json::Error;

void check_error(std::string_view input, const Error& error) {
    FUZZ_CHECK(!error.message.empty());
    const auto offset = fuzz::offset_of(input, error.line, error.column);
    FUZZ_CHECK(offset.has_value());
    // Running out of input is reported where the input ends.
    if (error.message.starts_with("EOF while parsing")) {
        FUZZ_CHECK(*offset == input.size());
    }
    // The text the client sees ends in the position.
    const auto suffix = " at line " + std::to_string(error.line) + " column " + std::to_string(error.column);
    const auto detail = error.detail();
    FUZZ_CHECK(detail.size() > suffix.size() && detail.ends_with(suffix));
}

template <class T> void check_texts(const T& request) {
    for (const auto* text : {&request.name, &request.key, &request.address, &request.hash, &request.data}) {
        FUZZ_CHECK(fuzz::valid_utf8(*text));
    }
    FUZZ_CHECK(!request.description || fuzz::valid_utf8(*request.description));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto create = cli_common::models::CreateTaskRequest::from_json(input);
    const auto update = cli_common::models::UpdateTaskRequest::from_json(input);
    if (create) {
        check_texts(*create);
    } else {
        check_error(input, create.error());
    }
    if (!update) {
        check_error(input, update.error());
    } else {
        // An update names every field a creation may leave to its default.
        FUZZ_CHECK(create.has_value());
        FUZZ_CHECK(create->name == update->name && create->description == update->description &&
                   create->role == update->role && create->key == update->key &&
                   create->address == update->address && create->hash == update->hash &&
                   create->active == update->active && create->min_approvals == update->min_approvals &&
                   create->data == update->data);
    }
    return 0;
}
