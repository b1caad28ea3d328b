#include "handlers/tasks.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <cli_common/models/role.hpp>
#include <cli_common/models/task.hpp>
#include <cli_common/models/task_type.hpp>

#include "db/tasks.hpp"
#include "handlers/extract.hpp"

namespace quorix::handlers {

namespace {

using cli_common::models::CreateTaskRequest;
using cli_common::models::Role;
using cli_common::models::Task;
using cli_common::models::TaskType;
using cli_common::models::UpdateTaskRequest;

// A failure decided by a handler: the status alone, no body, no content type.
Response bare(unsigned status) {
    Response response;
    response.status = status;
    return response;
}

Response json_answer(unsigned status) {
    Response response;
    response.status = status;
    response.headers.add("content-type", "application/json");
    return response;
}

Response task_answer(unsigned status, const Task& task) {
    auto response = json_answer(status);
    cli_common::models::write_json(response.body, task);
    return response;
}

Response list_answer(const db::StoreResult<std::vector<Task>>& tasks) {
    if (!tasks) {
        return bare(500);
    }
    auto response = json_answer(200);
    cli_common::models::write_json(response.body, std::span<const Task>(*tasks));
    return response;
}

Response lookup_answer(const db::StoreResult<std::optional<Task>>& task) {
    if (!task) {
        return bare(500);
    }
    if (!*task) {
        return bare(404);
    }
    return task_answer(200, **task);
}

// After a write: the row as stored, read under a separate lock. The write
// stays even when the read-back fails.
Response read_back(const db::SharedConnection& conn, std::int64_t id, unsigned status) {
    const auto task = db::get_task_by_id(conn, id);
    if (!task || !*task) {
        return bare(500);
    }
    return task_answer(status, **task);
}

template <typename Body>
db::TaskFields fields_of(const Body& body, const TaskType& data) {
    return db::TaskFields{
        body.name,
        body.description ? std::optional<std::string_view>(*body.description) : std::nullopt,
        body.role,
        body.key,
        body.address,
        body.hash,
        body.active,
        body.min_approvals,
        data,
    };
}

} // namespace

Response get_tasks(const db::SharedConnection& conn, const Request&, const RouteParams& params) {
    auto query = role_query(params.query);
    if (!query) {
        return std::move(query.error());
    }
    return list_answer(db::get_all_tasks(conn, query->active));
}

Response get_task(const db::SharedConnection& conn, const Request&, const RouteParams& params) {
    auto id = path_id(params.param);
    if (!id) {
        return std::move(id.error());
    }
    return lookup_answer(db::get_task_by_id(conn, *id));
}

Response get_task_by_key(const db::SharedConnection& conn, const Request&, const RouteParams& params) {
    auto key = path_text(params.param, "key");
    if (!key) {
        return std::move(key.error());
    }
    return lookup_answer(db::get_task_by_key(conn, key->view()));
}

Response get_tasks_by_role(const db::SharedConnection& conn, const Request&, const RouteParams& params) {
    auto role_text = path_text(params.param, "role");
    if (!role_text) {
        return std::move(role_text.error());
    }
    auto query = role_query(params.query);
    if (!query) {
        return std::move(query.error());
    }
    const auto role = Role::from_string(role_text->view());
    if (!role) {
        return bare(400);
    }
    return list_answer(db::get_tasks_by_role(conn, *role, query->active));
}

Response create_task(const db::SharedConnection& conn, const Request& request, const RouteParams&) {
    auto body = json_body<CreateTaskRequest>(request);
    if (!body) {
        return std::move(body.error());
    }
    const auto data = cli_common::models::get_task_type_from_data(body->data);
    if (!data) {
        return bare(400);
    }
    auto id = db::create_task(conn, fields_of(*body, *data));
    if (!id) {
        return bare(500);
    }
    return read_back(conn, *id, 201);
}

Response update_task(const db::SharedConnection& conn, const Request& request, const RouteParams& params) {
    auto id = path_id(params.param);
    if (!id) {
        return std::move(id.error());
    }
    auto body = json_body<UpdateTaskRequest>(request);
    if (!body) {
        return std::move(body.error());
    }
    const auto data = cli_common::models::get_task_type_from_data(body->data);
    if (!data) {
        return bare(400);
    }
    const auto found = db::update_task(conn, *id, fields_of(*body, *data));
    if (!found) {
        return bare(500);
    }
    if (!*found) {
        return bare(404);
    }
    return read_back(conn, *id, 200);
}

Response delete_task(const db::SharedConnection& conn, const Request&, const RouteParams& params) {
    auto id = path_id(params.param);
    if (!id) {
        return std::move(id.error());
    }
    const auto deleted = db::delete_task(conn, *id);
    if (!deleted) {
        return bare(500);
    }
    return bare(*deleted ? 204 : 404);
}

Response deactivate_task(const db::SharedConnection& conn, const Request&, const RouteParams& params) {
    auto id = path_id(params.param);
    if (!id) {
        return std::move(id.error());
    }
    const auto found = db::deactivate_task(conn, *id);
    if (!found) {
        return bare(500);
    }
    if (!*found) {
        return bare(404);
    }
    return read_back(conn, *id, 200);
}

} // namespace quorix::handlers
