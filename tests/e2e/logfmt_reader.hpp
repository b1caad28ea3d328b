#pragma once
// A reader of the server's log lines, written from the format's description
// (src/log/logfmt.hpp), for tests: the fields of one line with their values
// unescaped, or nullopt for a line that breaks the format (a byte that must
// have been escaped, a quote left open, a field without '=').

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <cli_common/json/utf8.hpp>

namespace quorix::testing {

struct LogFields {
    std::vector<std::pair<std::string, std::string>> fields; // in order

    [[nodiscard]] std::optional<std::string> get(std::string_view key) const {
        for (const auto& [name, value] : fields) {
            if (name == key) {
                return value;
            }
        }
        return std::nullopt;
    }
    [[nodiscard]] std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& field : fields) {
            out.push_back(field.first);
        }
        return out;
    }
};

namespace detail {

inline void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

inline std::optional<std::uint32_t> hex(std::string_view digits) {
    std::uint32_t value = 0;
    for (const char c : digits) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

} // namespace detail

// `line` without its line end.
inline std::optional<LogFields> read_log_line(std::string_view line) {
    if (!cli_common::json::valid_utf8(line)) {
        return std::nullopt;
    }
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < ' ' || byte == 0x7f) {
            return std::nullopt;
        }
    }
    LogFields out;
    std::size_t i = 0;
    while (i < line.size()) {
        const auto eq = line.find('=', i);
        if (eq == std::string_view::npos || eq == i) {
            return std::nullopt;
        }
        std::string key(line.substr(i, eq - i));
        if (key.find_first_of(" \"\\") != std::string::npos) {
            return std::nullopt;
        }
        i = eq + 1;
        std::string value;
        if (i < line.size() && line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                const char c = line[i];
                if (c == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                if (c != '\\') {
                    value += c;
                    ++i;
                    continue;
                }
                if (i + 1 >= line.size()) {
                    return std::nullopt;
                }
                const char kind = line[i + 1];
                i += 2;
                if (kind == '"' || kind == '\\') {
                    value += kind;
                } else if (kind == 'n') {
                    value += '\n';
                } else if (kind == 'r') {
                    value += '\r';
                } else if (kind == 't') {
                    value += '\t';
                } else if (kind == 'x' || kind == 'u') {
                    const std::size_t digits = kind == 'x' ? 2 : 4;
                    const auto code = detail::hex(line.substr(i, digits));
                    if (!code || i + digits > line.size()) {
                        return std::nullopt;
                    }
                    i += digits;
                    if (kind == 'x') {
                        value += static_cast<char>(*code);
                    } else {
                        detail::append_utf8(value, *code);
                    }
                } else {
                    return std::nullopt;
                }
            }
            if (!closed || (i < line.size() && line[i] != ' ')) {
                return std::nullopt;
            }
        } else {
            const auto end = line.find(' ', i);
            value =
                std::string(line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
            if (value.empty() || value.find_first_of("\"=\\") != std::string::npos) {
                return std::nullopt;
            }
            i += value.size();
        }
        out.fields.emplace_back(std::move(key), std::move(value));
        if (i < line.size()) {
            if (line[i] != ' ' || i + 1 == line.size()) {
                return std::nullopt;
            }
            ++i;
        }
    }
    return out;
}

// Every line of `text` (lines end in '\n'; a last line without one is left
// out, as it may still be growing).
inline std::vector<std::string> log_lines(std::string_view text) {
    std::vector<std::string> out;
    for (auto end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        out.emplace_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return out;
}

} // namespace quorix::testing
