/*
 * Formats a decoding error as its message plus line and column, prefixed by the field path and a
 * colon when a path is known.
 */
#include "cli_common/json/error.hpp"

namespace cli_common::json {

std::string Error::to_string() const {
    std::string text = message;
    text.append(" at line ").append(std::to_string(line)).append(" column ").append(std::to_string(column));
    return text;
}

std::string Error::detail() const {
    if (!path) {
        return to_string();
    }
    std::string text = *path;
    text.append(": ").append(to_string());
    return text;
}

} // namespace cli_common::json
