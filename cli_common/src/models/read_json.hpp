#pragma once
// The library's own value types read from a reader positioned before their
// JSON value. The record reader finds these by argument-dependent lookup.

#include "cli_common/models/kyc_level.hpp"
#include "cli_common/models/role.hpp"
#include "cli_common/models/task.hpp"
#include "cli_common/models/task_type.hpp"
#include "json/reader.hpp"

namespace cli_common::models {

bool read_json(json::detail::Reader& reader, Role& out);
bool read_json(json::detail::Reader& reader, KYCLevel& out);
bool read_json(json::detail::Reader& reader, TaskType& out);
bool read_json(json::detail::Reader& reader, TaskStatus& out);

} // namespace cli_common::models
