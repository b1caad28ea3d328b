#pragma once
// The time field of the log's lines: UTC in RFC 3339 form with microseconds,
// "2026-12-15T03:01:12.345678Z".

#include <chrono>
#include <string>

namespace quorix::log {

// Appends `time` as above. Each thread keeps the text of the current second
// and formats the date and time of day once a second.
void append_timestamp(std::string& out, std::chrono::system_clock::time_point time);

} // namespace quorix::log
