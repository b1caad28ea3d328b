#pragma once
// The stored task as clients see it, the two request bodies, and task status.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "cli_common/json/error.hpp"
#include "cli_common/models/role.hpp"
#include "cli_common/models/task_type.hpp"

namespace cli_common::models {

struct Task {
    std::uint64_t id = 0;
    std::string name;
    std::optional<std::string> description;
    Role role;
    std::string key;
    std::string address;
    std::string hash;
    bool active = true;
    std::uint64_t created_at = 0;
    std::uint8_t min_approvals = 1;
    TaskType data;

    static tl::expected<Task, json::Error> from_json(std::string_view document);
    friend bool operator==(const Task&, const Task&) = default;
};

// Compact JSON with the eleven keys in declaration order, appended to `out`.
void write_json(std::string& out, const Task& task);
// A JSON array of tasks, in the given order; "[]" when empty.
void write_json(std::string& out, std::span<const Task> tasks);
// Whole-document read of such an array (only white space may follow).
tl::expected<std::vector<Task>, json::Error> tasks_from_json(std::string_view document);
[[nodiscard]] std::string to_json(const Task& task);

// Body of POST /tasks. `active` and `min_approvals` have defaults.
struct CreateTaskRequest {
    std::string name;
    std::optional<std::string> description;
    Role role;
    std::string key;
    std::string address;
    std::string hash;
    bool active = true;
    std::uint8_t min_approvals = 1;
    std::string data; // JSON text of a task type, possibly encoded once more as a JSON string

    // Decodes a whole document (only white space may follow the value).
    static tl::expected<CreateTaskRequest, json::Error> from_json(std::string_view document);
    friend bool operator==(const CreateTaskRequest&, const CreateTaskRequest&) = default;
};

// Body of PUT /tasks/{id}. Only `description` may be left out.
struct UpdateTaskRequest {
    std::string name;
    std::optional<std::string> description;
    Role role;
    std::string key;
    std::string address;
    std::string hash;
    bool active = true;
    std::uint8_t min_approvals = 1;
    std::string data;

    static tl::expected<UpdateTaskRequest, json::Error> from_json(std::string_view document);
    friend bool operator==(const UpdateTaskRequest&, const UpdateTaskRequest&) = default;
};

enum class TaskStatus : std::uint8_t { Pending, Ready, Executing, Executed, Aborted, Expired };

[[nodiscard]] std::string_view to_string(TaskStatus status) noexcept;
std::ostream& operator<<(std::ostream& out, TaskStatus status);
// Exact names only; error "Invalid task status: <text>".
tl::expected<TaskStatus, std::string> parse_task_status(std::string_view text);
// JSON: a string holding the name (or {"Name":null}).
void write_json(std::string& out, TaskStatus status);
tl::expected<TaskStatus, json::Error> task_status_from_json(std::string_view document);

} // namespace cli_common::models
