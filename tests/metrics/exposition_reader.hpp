#pragma once
// Reads a scrape back for the tests: every sample by its series (the name and
// the labels as written), and the families of its `# TYPE` lines. A line that
// is neither a comment nor "series value" fails the test that reads it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorix::testing {

struct Scrape {
    std::map<std::string, double> samples;
    std::vector<std::string> families;

    // The value of a series; 0 for one that is not shown.
    [[nodiscard]] double value(const std::string& series) const {
        const auto found = samples.find(series);
        return found == samples.end() ? 0 : found->second;
    }
    [[nodiscard]] bool has(const std::string& series) const { return samples.count(series) != 0; }
    // The sum of every series of a name (with any labels).
    [[nodiscard]] double total(std::string_view name) const {
        double sum = 0;
        for (const auto& [series, value] : samples) {
            if (series == name ||
                (series.starts_with(name) && series.size() > name.size() && series[name.size()] == '{')) {
                sum += value;
            }
        }
        return sum;
    }
};

inline Scrape read_exposition(std::string_view text) {
    Scrape scrape;
    while (!text.empty()) {
        const auto end = text.find('\n');
        EXPECT_NE(end, std::string_view::npos) << "the last line has no line end";
        const auto line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.starts_with("# TYPE ")) {
            const auto rest = line.substr(7);
            scrape.families.emplace_back(rest.substr(0, rest.find(' ')));
            continue;
        }
        if (line.starts_with("# HELP ")) {
            continue;
        }
        const auto space = line.rfind(' ');
        EXPECT_NE(space, std::string_view::npos) << line;
        if (space == std::string_view::npos) {
            continue;
        }
        const std::string value(line.substr(space + 1));
        char* parsed_end = nullptr;
        const double number = std::strtod(value.c_str(), &parsed_end);
        EXPECT_TRUE(!value.empty() && *parsed_end == '\0') << line;
        const bool added = scrape.samples.emplace(std::string(line.substr(0, space)), number).second;
        EXPECT_TRUE(added) << "a series twice: " << line;
    }
    return scrape;
}

} // namespace quorix::testing
