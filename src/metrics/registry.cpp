/*
 * Keeps the collectors in a list and renders a scrape by running each of them, in the order added,
 * into one exposition over a shared string.
 */
#include "metrics/registry.hpp"

#include <utility>

namespace quorix::metrics {

void Registry::add(Collector collector) {
    collectors_.push_back(std::move(collector));
}

std::string Registry::render() const {
    std::string text;
    Exposition out(text);
    for (const auto& collector : collectors_) {
        collector(out);
    }
    return text;
}

void collect_build_info(Exposition& out, std::string_view version) {
    out.family("quorix_build_info", Type::gauge, "Always 1; the version of the running server is its label.");
    out.sample("quorix_build_info", {{"version", version}}, std::uint64_t{1});
}

} // namespace quorix::metrics
