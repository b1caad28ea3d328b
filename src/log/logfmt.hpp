#pragma once
// Lines of the server's log in logfmt: `key=value` fields separated by one
// space, one line per event.
//
// A value made only of printable ASCII other than blanks, '"', '=' and '\'
// is written as it is; any other value, the empty one included, is written
// between double quotes with '"' and '\' escaped by a backslash, line end,
// carriage return and tab as \n, \r and \t, every other control byte (DEL
// included) and every byte that is not part of well-formed UTF-8 as \xHH, and
// the invisible characters that change how a line reads (C1 controls, the
// Unicode line and paragraph separators, bidirectional formatting) as \uHHHH.
// Whatever a value holds (request targets are the clients' text), a line
// stays one line that reads as what it is.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorix::log {

// Appends `value` as described above.
void append_value(std::string& out, std::string_view value);

// Builds one line in `out`, which it clears first. Keys are the program's
// own names and are written as they are.
class LogLine {
public:
    explicit LogLine(std::string& out) noexcept : out_(out) { out_.clear(); }

    LogLine& text(std::string_view key, std::string_view value) {
        start(key);
        append_value(out_, value);
        return *this;
    }
    LogLine& number(std::string_view key, std::int64_t value);
    // The field `time` (see timestamp.hpp); the first of every line.
    LogLine& time(std::chrono::system_clock::time_point time);

    // Appends the line end; the whole line is then in `out`.
    std::string_view end() {
        out_ += '\n';
        return out_;
    }

private:
    void start(std::string_view key) {
        if (!out_.empty()) {
            out_ += ' ';
        }
        out_ += key;
        out_ += '=';
    }

    std::string& out_;
};

} // namespace quorix::log
