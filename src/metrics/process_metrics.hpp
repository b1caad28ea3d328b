#pragma once
// The standard process metrics, read from /proc when scraped:
//
//   process_cpu_seconds_total       user and system time
//   process_resident_memory_bytes
//   process_open_fds
//   process_max_fds                 the soft limit of open files
//   process_start_time_seconds      since the epoch
//
// A figure that cannot be read (a /proc file hidden by a sandbox) is left out.

#include <cstdint>
#include <optional>
#include <string_view>

#include "metrics/exposition.hpp"

namespace quorix::metrics {

// What /proc/<pid>/stat tells: times in clock ticks, memory in pages.
struct ProcessStat {
    std::uint64_t user_ticks = 0;
    std::uint64_t system_ticks = 0;
    std::uint64_t start_ticks = 0; // after boot
    std::uint64_t resident_pages = 0;
};

// Reads the text of /proc/<pid>/stat. The command name, in parentheses, may
// hold any bytes, blanks and parentheses included.
[[nodiscard]] std::optional<ProcessStat> parse_process_stat(std::string_view text);

// The boot time (`btime`, seconds since the epoch) from the text of /proc/stat.
[[nodiscard]] std::optional<std::uint64_t> parse_boot_time(std::string_view text);

// Writes the families above for this process.
void collect_process(Exposition& out);

} // namespace quorix::metrics
