/*
 * Appends Prometheus text to a string owned by the caller. family writes the HELP and TYPE lines,
 * and start writes the name, suffix and labels shared by every sample. The sample, seconds and
 * histogram methods append the value after that. Times are kept as integer microseconds and
 * printed as exact decimal seconds by append_seconds, which also writes the histogram bounds.
 * Callers write a family before its samples.
 */
#include "metrics/exposition.hpp"

#include <array>
#include <charconv>

namespace quorix::metrics {
namespace {

// Indexed by the value of Type, so this order must match the enum's.
constexpr std::array<std::string_view, 3> type_names = {"counter", "gauge", "histogram"}; // by Type

// HELP text escapes backslashes and line ends; label values quotation marks too.
void append_escaped(std::string& out, std::string_view text, bool quotes) {
    // Each backslash and line end becomes a two-character escape; a quotation mark is escaped only
    // inside label values.
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && quotes) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
}

template <typename Number> void append_number(std::string& out, Number value) {
    // 32 characters hold any uint64_t (at most 20 digits) and the shortest round-trip form of a
    // double.
    std::array<char, 32> text{};
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
    out.append(text.data(), result.ptr);
}

std::span<const Label> as_span(std::initializer_list<Label> labels) noexcept {
    return {labels.begin(), labels.size()};
}

} // namespace

// Whole seconds are written first, then up to six fraction digits with trailing zeros dropped. For
// 1500, this writes "0", then 001500 trimmed to 0015, giving "0.0015". For 2'000'000, the fraction
// is zero and only "2" is written.
void append_seconds(std::string& out, std::uint64_t microseconds) {
    append_number(out, microseconds / 1'000'000);
    auto fraction = microseconds % 1'000'000;
    if (fraction == 0) {
        return;
    }
    std::array<char, 6> digits{};
    // Fills the digits from the right, so leading zeros of the fraction stay in place.
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        *it = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    std::string_view shown(digits.data(), digits.size());
    // The fraction is nonzero here, so find_last_not_of always finds a digit; the cut only removes
    // trailing zeros.
    shown.remove_suffix(shown.size() - 1 - shown.find_last_not_of('0'));
    out += '.';
    out += shown;
}

void Exposition::family(std::string_view name, Type type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    append_escaped(out_, help, false);
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type_names[static_cast<std::size_t>(type)];
    out_ += '\n';
}

void Exposition::start(std::string_view name, std::string_view suffix, std::span<const Label> labels,
                       std::string_view le) {
    out_ += name;
    out_ += suffix;
    // Braces are written only when there is a label or a bound; otherwise the name is followed
    // directly by the space.
    if (!labels.empty() || !le.empty()) {
        char separator = '{';
        for (const auto& label : labels) {
            out_ += separator;
            out_ += label.name;
            out_ += "=\"";
            append_escaped(out_, label.value, true);
            out_ += '"';
            separator = ',';
        }
        if (!le.empty()) {
            out_ += separator;
            out_ += "le=\"";
            out_ += le;
            out_ += '"';
        }
        out_ += '}';
    }
    out_ += ' ';
}

void Exposition::sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value) {
    start(name, {}, as_span(labels));
    append_number(out_, value);
    out_ += '\n';
}

void Exposition::sample(std::string_view name, std::initializer_list<Label> labels, double value) {
    start(name, {}, as_span(labels));
    append_number(out_, value);
    out_ += '\n';
}

void Exposition::seconds(std::string_view name, std::initializer_list<Label> labels,
                         std::uint64_t microseconds) {
    start(name, {}, as_span(labels));
    append_seconds(out_, microseconds);
    out_ += '\n';
}

void Exposition::histogram(std::string_view name, std::initializer_list<Label> labels,
                           const TimeHistogramTotals& totals) {
    // The stored buckets are per bucket; Prometheus wants running totals. Counts 2, 3 and 1 print
    // as 2, 5 and 6. A bucket past the last bound is +Inf.
    std::uint64_t cumulative = 0;
    std::string le;
    for (std::size_t i = 0; i < totals.buckets.size(); ++i) {
        cumulative += totals.buckets[i];
        le.clear();
        if (i < time_bounds_us.size()) {
            append_seconds(le, time_bounds_us[i]);
        } else {
            le = "+Inf";
        }
        start(name, "_bucket", as_span(labels), le);
        append_number(out_, cumulative);
        out_ += '\n';
    }
    start(name, "_sum", as_span(labels));
    append_seconds(out_, totals.sum_us);
    out_ += '\n';
    start(name, "_count", as_span(labels));
    // The count is the last running total, which equals the +Inf bucket when the last bucket is
    // past every bound.
    append_number(out_, cumulative);
    out_ += '\n';
}

} // namespace quorix::metrics
