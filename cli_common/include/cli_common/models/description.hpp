#pragma once
// One line of English describing what a task will do, for people.

#include <string>

#include "cli_common/models/task_type.hpp"

namespace cli_common::models {

// E.g. "Revoke role 'BURN_ADMIN_ROLE' from account 0x01". Values are inserted
// as they are, without quoting or escaping.
[[nodiscard]] std::string description(const TaskType& task_type);

} // namespace cli_common::models
