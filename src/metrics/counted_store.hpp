#pragma once
// A task store in front of another that counts every call in the store
// metrics (metrics/store_metrics.hpp) and passes it on unchanged. The
// server puts it in front of its store only with QUORIX_METRICS; the stores
// themselves report their waits to the same metrics, as wait observer.

#include <memory>

#include "db/task_store.hpp"
#include "metrics/store_metrics.hpp"

namespace quorix::metrics {

[[nodiscard]] db::SharedStore counted_store(db::SharedStore store, std::shared_ptr<StoreMetrics> metrics);

} // namespace quorix::metrics
