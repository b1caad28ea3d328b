#pragma once
// Two observers as one: the server reports to a single observer, and the log
// and the metrics may both want its reports.

#include <memory>

#include "http/observer.hpp"

namespace quorix::http {

// The observer that reports every event to `first`, then to `second`; the
// one that is given when the other is null; null when both are.
[[nodiscard]] std::shared_ptr<Observer> combine(std::shared_ptr<Observer> first,
                                                std::shared_ptr<Observer> second);

} // namespace quorix::http
