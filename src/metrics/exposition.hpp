#pragma once
// The Prometheus text exposition format, version 0.0.4, that a scrape
// answers with: every family as a `# HELP` and a `# TYPE` line followed by
// its samples, one line each: the name, the labels in braces, the value.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "metrics/time_histogram.hpp"

namespace quorix::metrics {

// The content type of the answer to a scrape.
inline constexpr std::string_view exposition_content_type = "text/plain; version=0.0.4; charset=utf-8";

struct Label {
    std::string_view name;
    std::string_view value;
};

enum class Type : std::uint8_t { counter, gauge, histogram };

// Appends the exposition to a text.
class Exposition {
public:
    explicit Exposition(std::string& out) noexcept : out_(out) {}

    // Starts a family; its samples follow. `help` is one line of text.
    void family(std::string_view name, Type type, std::string_view help);

    void sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
    void sample(std::string_view name, std::initializer_list<Label> labels, double value);
    // A time in seconds, given in microseconds: written exactly.
    void seconds(std::string_view name, std::initializer_list<Label> labels, std::uint64_t microseconds);
    // The samples of a histogram of times named `name` (a family of type
    // histogram): cumulative buckets, the sum and the count.
    void histogram(std::string_view name, std::initializer_list<Label> labels,
                   const TimeHistogramTotals& totals);

private:
    // Writes the name and the labels, `le` last when given, then a space.
    void start(std::string_view name, std::string_view suffix, std::span<const Label> labels,
               std::string_view le = {});

    std::string& out_;
};

// Appends `microseconds` as seconds in decimal, exactly: 1500 is "0.0015".
void append_seconds(std::string& out, std::uint64_t microseconds);

} // namespace quorix::metrics
