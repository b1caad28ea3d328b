#pragma once
// The store metrics' labels, each from a small fixed set: the store, the
// operation (one of the eight of db::TaskStore) and its outcome: ok,
// not_found, or the kind of the store's error.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "db/store_error.hpp"

namespace quorix::metrics {

enum class StoreKind : std::uint8_t { sqlite, postgresql };
inline constexpr std::array<std::string_view, 2> store_labels = {"sqlite", "postgresql"}; // by StoreKind

enum class StoreOperation : std::uint8_t {
    create_task,
    update_task,
    delete_task,
    deactivate_task,
    get_all_tasks,
    get_task_by_id,
    get_task_by_key,
    get_tasks_by_role,
};
// By StoreOperation: the names of db::TaskStore's operations.
inline constexpr std::array<std::string_view, 8> store_operation_labels = {
    "create_task",   "update_task",    "delete_task",     "deactivate_task",
    "get_all_tasks", "get_task_by_id", "get_task_by_key", "get_tasks_by_role",
};

// ok, not_found, then the kinds of db::StoreError in their order.
inline constexpr std::size_t outcome_ok = 0;
inline constexpr std::size_t outcome_not_found = 1;
inline constexpr std::size_t first_error_outcome = 2;
inline constexpr auto store_outcome_labels = [] {
    constexpr std::size_t count = first_error_outcome + db::store_error_kind_names.size();
    std::array<std::string_view, count> labels{"ok", "not_found"};
    std::copy(db::store_error_kind_names.begin(), db::store_error_kind_names.end(),
              labels.begin() + first_error_outcome);
    return labels;
}();

// The outcome of a call in store_outcome_labels: a lookup or write by id
// that found no row is not_found.
template <typename T> [[nodiscard]] std::size_t outcome_slot(const db::StoreResult<T>& result) noexcept {
    if (!result) {
        return first_error_outcome + result.error().kind().index();
    }
    if constexpr (std::is_same_v<T, bool>) {
        return *result ? outcome_ok : outcome_not_found;
    } else {
        return outcome_ok;
    }
}

} // namespace quorix::metrics
