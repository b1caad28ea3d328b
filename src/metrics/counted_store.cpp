/*
 * A decorator over another task store. Each override hands the inner call to metrics_->count as a
 * lambda, tagged with its operation, and returns what count returns. The lambda forwards the same
 * arguments to the inner store. counted_store is the only way this file builds one, and it shares
 * ownership of both the inner store and the metrics.
 */
#include "metrics/counted_store.hpp"

#include <utility>

namespace quorix::metrics {
namespace {

using Op = StoreOperation;

class CountedStore final : public db::TaskStore {
public:
    CountedStore(db::SharedStore store, std::shared_ptr<StoreMetrics> metrics)
        : store_(std::move(store)), metrics_(std::move(metrics)) {}

    db::StoreResult<std::int64_t> create_task(const db::TaskFields& fields) override {
        // The lambda captures by reference, so fields, id and out must stay valid while count runs
        // it; count yields the inner store's result.
        return metrics_->count(Op::create_task, [&] { return store_->create_task(fields); });
    }
    db::StoreResult<bool> update_task(std::int64_t id, const db::TaskFields& fields) override {
        return metrics_->count(Op::update_task, [&] { return store_->update_task(id, fields); });
    }
    db::StoreResult<bool> delete_task(std::int64_t id) override {
        return metrics_->count(Op::delete_task, [&] { return store_->delete_task(id); });
    }
    db::StoreResult<bool> deactivate_task(std::int64_t id) override {
        return metrics_->count(Op::deactivate_task, [&] { return store_->deactivate_task(id); });
    }
    // The sink is passed straight through: the inner store writes to the caller's sink, and only
    // the call is counted.
    db::StoreResult<void> get_all_tasks(std::optional<bool> active, const db::TextSink& out) override {
        return metrics_->count(Op::get_all_tasks, [&] { return store_->get_all_tasks(active, out); });
    }
    db::StoreResult<bool> get_task_by_id(std::int64_t id, std::string& out) override {
        return metrics_->count(Op::get_task_by_id, [&] { return store_->get_task_by_id(id, out); });
    }
    db::StoreResult<bool> get_task_by_key(std::string_view key, std::string& out) override {
        return metrics_->count(Op::get_task_by_key, [&] { return store_->get_task_by_key(key, out); });
    }
    db::StoreResult<void> get_tasks_by_role(cli_common::models::Role role, std::optional<bool> active,
                                            const db::TextSink& out) override {
        return metrics_->count(Op::get_tasks_by_role,
                               [&] { return store_->get_tasks_by_role(role, active, out); });
    }

private:
    // Shared ownership keeps the inner store alive as long as the counting store.
    db::SharedStore store_;
    std::shared_ptr<StoreMetrics> metrics_;
};

} // namespace

db::SharedStore counted_store(db::SharedStore store, std::shared_ptr<StoreMetrics> metrics) {
    return std::make_shared<CountedStore>(std::move(store), std::move(metrics));
}

} // namespace quorix::metrics
