/*
 * Reads the process's figures when scraped, from /proc and the C library, and writes each as a
 * family with one sample, leaving out any figure whose source cannot be read or parsed.
 * collect_process reads /proc/self/stat once through parse_process_stat, and the CPU time, start
 * time and resident memory all come from that one result. The start time also needs the boot time
 * from /proc/stat. Open descriptors are counted by listing /proc/self/fd, and their limit comes
 * from getrlimit.
 */
#include "metrics/process_metrics.hpp"

#include "http/decimal.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

namespace quorix::metrics {
namespace {

// A file that cannot be opened gives nullopt; otherwise the whole content, read in binary mode.
std::optional<std::string> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// With the plus sign refused, text such as "+5" gives nullopt.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    const auto value = http::parse_decimal<std::uint64_t>(text, http::PlusSign::refused);
    return value ? std::optional(*value) : std::nullopt;
}

std::optional<std::uint64_t> open_descriptors() {
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/self/fd", ec);
    if (ec) {
        return std::nullopt;
    }
    std::uint64_t count = 0;
    // An error at any step of the listing drops the whole figure rather than giving a partial
    // count.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) {
            return std::nullopt;
        }
        ++count;
    }
    // Less the one of the directory being read.
    return count > 0 ? count - 1 : 0;
}

} // namespace

std::optional<ProcessStat> parse_process_stat(std::string_view text) {
    // The name ends at the last ')'; the fields after it are numbered from
    // 3 (the state) on.
    const auto close = text.rfind(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    // Starting after the name keeps blanks or parentheses inside it from shifting the count: in
    // "42 (a) b) S 1", rfind finds the ')' before " S", so field 3 is S.
    std::string_view rest = text.substr(close + 1);
    ProcessStat stat;
    // Field numbers as proc(5) gives them.
    struct Wanted {
        int field;
        std::uint64_t ProcessStat::*member;
    };
    constexpr std::array<Wanted, 4> wanted = {{{14, &ProcessStat::user_ticks},
                                               {15, &ProcessStat::system_ticks},
                                               {22, &ProcessStat::start_ticks},
                                               {24, &ProcessStat::resident_pages}}};
    // next indexes wanted, which must stay sorted by field, since fields are counted once from
    // left to right and an entry out of order would never match.
    std::size_t next = 0;
    for (int field = 3; next < wanted.size(); ++field) {
        // Text that ends before field 24, the last one wanted, gives nullopt here.
        const auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(start);
        // The last field may end the text with no separator after it, so end is capped at the
        // text's size.
        const auto end = std::min(rest.find_first_of(" \n"), rest.size());
        // Fields that are not wanted are skipped without being parsed.
        if (field == wanted[next].field) {
            const auto value = parse_number(rest.substr(0, end));
            if (!value) {
                return std::nullopt;
            }
            // Stores the value through the member pointer, e.g. field 14 into user_ticks.
            stat.*(wanted[next].member) = *value;
            ++next;
        }
        rest.remove_prefix(end);
    }
    return stat;
}

std::optional<std::uint64_t> parse_boot_time(std::string_view text) {
    constexpr std::string_view key = "btime ";
    for (std::size_t at = 0; at < text.size();) {
        const auto end = std::min(text.find('\n', at), text.size());
        const auto line = text.substr(at, end - at);
        if (line.starts_with(key)) {
            return parse_number(line.substr(key.size()));
        }
        // Past the last line, end is text.size(), so at moves beyond it and the loop stops.
        at = end + 1;
    }
    return std::nullopt;
}

void collect_process(Exposition& out) {
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const auto stat_text = read_file("/proc/self/stat");
    const auto stat = stat_text ? parse_process_stat(*stat_text) : std::nullopt;
    // sysconf gives -1 on failure; both that and zero drop the time figures, which divide by this
    // value.
    if (stat && ticks_per_second > 0) {
        const auto ticks = static_cast<double>(ticks_per_second);
        out.family("process_cpu_seconds_total", Type::counter,
                   "Total user and system CPU time spent in seconds.");
        out.sample("process_cpu_seconds_total", {},
                   static_cast<double>(stat->user_ticks + stat->system_ticks) / ticks);
        const auto boot_text = read_file("/proc/stat");
        // The start time is the boot time plus the start ticks in seconds, e.g. btime 1000 and 250
        // ticks at 100 per second give 1002.5.
        if (const auto boot = boot_text ? parse_boot_time(*boot_text) : std::nullopt) {
            out.family("process_start_time_seconds", Type::gauge,
                       "Start time of the process since unix epoch in seconds.");
            out.sample("process_start_time_seconds", {},
                       static_cast<double>(*boot) + static_cast<double>(stat->start_ticks) / ticks);
        }
    }
    if (stat && page_size > 0) {
        out.family("process_resident_memory_bytes", Type::gauge, "Resident memory size in bytes.");
        out.sample("process_resident_memory_bytes", {},
                   stat->resident_pages * static_cast<std::uint64_t>(page_size));
    }
    if (const auto open = open_descriptors()) {
        out.family("process_open_fds", Type::gauge, "Number of open file descriptors.");
        out.sample("process_open_fds", {}, *open);
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        out.family("process_max_fds", Type::gauge, "Maximum number of open file descriptors.");
        // Only the soft limit is shown.
        out.sample("process_max_fds", {}, static_cast<std::uint64_t>(limit.rlim_cur));
    }
}

} // namespace quorix::metrics
