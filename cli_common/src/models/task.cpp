#include "cli_common/models/task.hpp"

#include <array>
#include <ostream>

#include "cli_common/json/reader.hpp"
#include "cli_common/json/record.hpp"
#include "enum_json.hpp"

namespace cli_common::models {
namespace {

constexpr auto task_record = json::make_record<Task>( //
    "struct Task", CLI_COMMON_JSON_FIELD(Task, id), CLI_COMMON_JSON_FIELD(Task, name),
    CLI_COMMON_JSON_FIELD(Task, description, true), CLI_COMMON_JSON_FIELD(Task, role),
    CLI_COMMON_JSON_FIELD(Task, key), CLI_COMMON_JSON_FIELD(Task, address), CLI_COMMON_JSON_FIELD(Task, hash),
    CLI_COMMON_JSON_FIELD(Task, active), CLI_COMMON_JSON_FIELD(Task, created_at),
    CLI_COMMON_JSON_FIELD(Task, min_approvals), CLI_COMMON_JSON_FIELD(Task, data));

// A creation may leave out `active` and `min_approvals` (defaults true and 1),
// in the object form and at the end of the array form.
constexpr auto create_record = json::make_record<CreateTaskRequest>( //
    "struct CreateTaskRequest", CLI_COMMON_JSON_FIELD(CreateTaskRequest, name),
    CLI_COMMON_JSON_FIELD(CreateTaskRequest, description, true),
    CLI_COMMON_JSON_FIELD(CreateTaskRequest, role), CLI_COMMON_JSON_FIELD(CreateTaskRequest, key),
    CLI_COMMON_JSON_FIELD(CreateTaskRequest, address), CLI_COMMON_JSON_FIELD(CreateTaskRequest, hash),
    CLI_COMMON_JSON_FIELD(CreateTaskRequest, active, true, true),
    CLI_COMMON_JSON_FIELD(CreateTaskRequest, min_approvals, true, true),
    CLI_COMMON_JSON_FIELD(CreateTaskRequest, data));

constexpr auto update_record = json::make_record<UpdateTaskRequest>( //
    "struct UpdateTaskRequest", CLI_COMMON_JSON_FIELD(UpdateTaskRequest, name),
    CLI_COMMON_JSON_FIELD(UpdateTaskRequest, description, true),
    CLI_COMMON_JSON_FIELD(UpdateTaskRequest, role), CLI_COMMON_JSON_FIELD(UpdateTaskRequest, key),
    CLI_COMMON_JSON_FIELD(UpdateTaskRequest, address), CLI_COMMON_JSON_FIELD(UpdateTaskRequest, hash),
    CLI_COMMON_JSON_FIELD(UpdateTaskRequest, active), CLI_COMMON_JSON_FIELD(UpdateTaskRequest, min_approvals),
    CLI_COMMON_JSON_FIELD(UpdateTaskRequest, data));

template <class T, class Record>
tl::expected<T, json::Error> read_document(std::string_view document, const Record& record) {
    json::Reader reader(document);
    T value;
    if (!json::read_record(reader, value, record) || !reader.finish()) {
        return tl::unexpected(reader.take_error());
    }
    return value;
}

constexpr std::array<std::string_view, 6> status_names = {"Pending",  "Ready",   "Executing",
                                                          "Executed", "Aborted", "Expired"};

} // namespace

tl::expected<Task, json::Error> Task::from_json(std::string_view document) {
    return read_document<Task>(document, task_record);
}

tl::expected<CreateTaskRequest, json::Error> CreateTaskRequest::from_json(std::string_view document) {
    return read_document<CreateTaskRequest>(document, create_record);
}

tl::expected<UpdateTaskRequest, json::Error> UpdateTaskRequest::from_json(std::string_view document) {
    return read_document<UpdateTaskRequest>(document, update_record);
}

void write_json(std::string& out, const Task& task) {
    json::write_record(out, task, task_record);
}

void write_json(std::string& out, std::span<const Task> tasks) {
    out.push_back('[');
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (i != 0) {
            out.push_back(',');
        }
        const std::size_t start = out.size();
        write_json(out, tasks[i]);
        if (i == 0 && tasks.size() > 1) {
            // Size the output once, guessing from the first task, rather than
            // growing it step by step through a long list.
            const std::size_t guess = (out.size() - start + 1) * (tasks.size() - 1) * 9 / 8;
            out.reserve(out.size() + guess + 1);
        }
    }
    out.push_back(']');
}

std::string to_json(const Task& task) {
    std::string out;
    out.reserve(256);
    write_json(out, task);
    return out;
}

std::string_view to_string(TaskStatus status) noexcept {
    return status_names[static_cast<std::size_t>(status)];
}

std::ostream& operator<<(std::ostream& out, TaskStatus status) {
    return out << to_string(status);
}

tl::expected<TaskStatus, std::string> parse_task_status(std::string_view text) {
    const std::size_t index = detail::find_name(status_names, text);
    if (index == status_names.size()) {
        std::string message = "Invalid task status: ";
        message.append(text);
        return tl::unexpected(std::move(message));
    }
    return static_cast<TaskStatus>(index);
}

void write_json(std::string& out, TaskStatus status) {
    out.push_back('"');
    out.append(to_string(status));
    out.push_back('"');
}

bool read_json(json::Reader& reader, TaskStatus& out) {
    std::size_t index = 0;
    if (!detail::read_unit_variant(reader, status_names, "enum TaskStatus", index)) {
        return false;
    }
    out = static_cast<TaskStatus>(index);
    return true;
}

} // namespace cli_common::models
