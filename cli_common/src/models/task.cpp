/*
 * Reads and writes tasks, task request bodies and task statuses as JSON. Each body type has one
 * record table, shared by its from_json reader and its writer, that lists the field names in
 * order. The two request tables differ only in whether active and min_approvals may be left out. A
 * task list is written with a size guess taken from its first task, and read element by element
 * through the task record.
 */
#include "cli_common/models/task.hpp"

#include <array>
#include <ostream>

#include "enum_json.hpp"
#include "read_json.hpp"
#include "json/record.hpp"

namespace cli_common::models {
namespace {

// The true after description lets a task document leave that field out.
constexpr auto task_record = json::detail::make_record<Task>( //
    "struct Task", CLI_COMMON_JSON_FIELD(Task, id), CLI_COMMON_JSON_FIELD(Task, name),
    CLI_COMMON_JSON_FIELD(Task, description, true), CLI_COMMON_JSON_FIELD(Task, role),
    CLI_COMMON_JSON_FIELD(Task, key), CLI_COMMON_JSON_FIELD(Task, address), CLI_COMMON_JSON_FIELD(Task, hash),
    CLI_COMMON_JSON_FIELD(Task, active), CLI_COMMON_JSON_FIELD(Task, created_at),
    CLI_COMMON_JSON_FIELD(Task, min_approvals), CLI_COMMON_JSON_FIELD(Task, data));

// The two request bodies have the same fields. A creation may leave out
// `active` and `min_approvals` (defaults true and 1), in the object form and at
// the end of the array form; an update only `description`.
template <class Request> constexpr auto request_record(std::string_view expecting, bool defaults) {
    return json::detail::make_record<Request>( //
        expecting, CLI_COMMON_JSON_FIELD(Request, name), CLI_COMMON_JSON_FIELD(Request, description, true),
        CLI_COMMON_JSON_FIELD(Request, role), CLI_COMMON_JSON_FIELD(Request, key),
        CLI_COMMON_JSON_FIELD(Request, address), CLI_COMMON_JSON_FIELD(Request, hash),
        CLI_COMMON_JSON_FIELD(Request, active, defaults, defaults),
        CLI_COMMON_JSON_FIELD(Request, min_approvals, defaults, defaults),
        CLI_COMMON_JSON_FIELD(Request, data));
}

// Creation passes true to both flags of active and min_approvals. Update passes false, so an
// update must carry both fields.
constexpr auto create_record = request_record<CreateTaskRequest>("struct CreateTaskRequest", true);
constexpr auto update_record = request_record<UpdateTaskRequest>("struct UpdateTaskRequest", false);

constexpr std::array<std::string_view, 6> status_names = {"Pending",  "Ready",   "Executing",
                                                          "Executed", "Aborted", "Expired"};

} // namespace

tl::expected<Task, json::Error> Task::from_json(std::string_view document) {
    return json::detail::read_document(document, task_record);
}

tl::expected<CreateTaskRequest, json::Error> CreateTaskRequest::from_json(std::string_view document) {
    return json::detail::read_document(document, create_record);
}

tl::expected<UpdateTaskRequest, json::Error> UpdateTaskRequest::from_json(std::string_view document) {
    return json::detail::read_document(document, update_record);
}

void write_json(std::string& out, const Task& task) {
    json::detail::write_record(out, task, task_record);
}

void write_json(std::string& out, std::span<const Task> tasks) {
    out.push_back('[');
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (i != 0) {
            out.push_back(',');
        }
        const std::size_t start = out.size();
        write_json(out, tasks[i]);
        // Worked example: a first task of 200 characters in a list of 11 gives (200 + 1) * 10 * 9
        // / 8 = 2261 more bytes. The +1 covers each comma and 9/8 adds an eighth of headroom; the
        // final +1 is for the closing bracket.
        if (i == 0 && tasks.size() > 1) {
            // Size the output once, guessing from the first task, rather than
            // growing it step by step through a long list.
            const std::size_t guess = (out.size() - start + 1) * (tasks.size() - 1) * 9 / 8;
            out.reserve(out.size() + guess + 1);
        }
    }
    out.push_back(']');
}

tl::expected<std::vector<Task>, json::Error> tasks_from_json(std::string_view document) {
    return json::detail::read_document<std::vector<Task>>(
        document, [](json::detail::Reader& reader, std::vector<Task>& tasks) {
            // Anything but an array fails as an invalid type expecting "a sequence". The enter
            // below is paired with the leave at the end.
            if (reader.peek() != '[') {
                return reader.fail_invalid_type("a sequence");
            }
            if (!reader.enter()) {
                return false;
            }
            bool first = true;
            bool more = true;
            for (;;) {
                // next_element uses first to handle separators and sets more to false at the
                // closing bracket, which it leaves unread for the bump below.
                if (!reader.next_element(first, more)) {
                    return reader.close_after_error(']');
                }
                if (!more) {
                    break;
                }
                // The element is appended first and then read in place. On failure its index, for
                // example 2 for the third task, is put in front of the error path.
                if (!json::detail::read_record(reader, tasks.emplace_back(), task_record)) {
                    reader.prefix_index(tasks.size() - 1);
                    return reader.close_after_error(']');
                }
            }
            reader.bump(); // the ']' next_element saw
            reader.leave();
            return true;
        });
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
    // Names must match exactly, case included, so "ready" fails with "Invalid task status: ready".
    return detail::parse_name<TaskStatus>(status_names, text, "Invalid task status: ");
}

void write_json(std::string& out, TaskStatus status) {
    detail::write_name(out, to_string(status));
}

bool read_json(json::detail::Reader& reader, TaskStatus& out) {
    // Values that are neither a string nor an object fail as an invalid type, expected "enum
    // TaskStatus".
    return detail::read_enum(reader, status_names, "enum TaskStatus", out);
}

tl::expected<TaskStatus, json::Error> task_status_from_json(std::string_view document) {
    return json::detail::read_document<TaskStatus>(document);
}

} // namespace cli_common::models
