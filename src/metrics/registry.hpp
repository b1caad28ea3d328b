#pragma once
// What a scrape shows: the families that each collector writes, in the
// order the collectors were added. Collectors are added at start-up, before
// the first scrape; each must be safe to run while the workers count.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/exposition.hpp"

namespace quorix::metrics {

class Registry {
public:
    using Collector = std::function<void(Exposition&)>;

    void add(Collector collector);

    // The whole exposition.
    [[nodiscard]] std::string render() const;

private:
    std::vector<Collector> collectors_;
};

// Writes quorix_build_info{version="..."} 1.
void collect_build_info(Exposition& out, std::string_view version);

} // namespace quorix::metrics
