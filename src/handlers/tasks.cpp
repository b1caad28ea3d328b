/*
 * Implements the task endpoints on a TaskStore. Each handler decodes its inputs, calls one store
 * method and turns the StoreResult into a response through a few builders. `list_answer` streams a
 * JSON array into the body, and `lookup_answer` fills the body with one task or answers 404.
 * `read_back` follows each successful create, update or deactivate with its own `get_task_by_id`,
 * so the answer shows the row as stored. Store errors become a bodiless 500 carrying an
 * `http::Failure`; failures the handler decides itself are bare statuses. The `_head` functions
 * run the same checks as the first steps of the full handlers, so both reject alike.
 */
#include "handlers/tasks.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <cli_common/models/role.hpp>
#include <cli_common/models/task.hpp>
#include <cli_common/models/task_type.hpp>

#include "db/task_store.hpp"
#include "handlers/extract.hpp"

namespace quorix::handlers {

namespace {

using cli_common::models::CreateTaskRequest;
using cli_common::models::Role;
using cli_common::models::TaskType;
using cli_common::models::UpdateTaskRequest;

// A failure decided by a handler: the status alone, no body, no content type.
Response bare(unsigned status) {
    Response response;
    response.status = status;
    return response;
}

// A 500 with its cause, which goes to the operator's log and never to the client.
Response failure(std::string_view kind, int code, std::string message) {
    auto response = bare(500);
    // The kind, code and message travel on the response as an `http::Failure`, while the body
    // stays empty.
    response.failure = std::make_shared<const http::Failure>(http::Failure{kind, code, std::move(message)});
    return response;
}

Response store_failure(const db::StoreError& error) {
    return failure(error.kind_name(), error.code(), error.message_text());
}

Response json_answer(unsigned status) {
    Response response;
    response.status = status;
    response.headers.add("content-type", "application/json");
    return response;
}

// A 200 list: the store hands the JSON array to the body row by row. A failed
// read discards whatever part of the list was written.
template <typename Write> Response list_answer(Write&& write) {
    auto response = json_answer(200);
    // The sink appends each piece to the local `response`, which lives until `write` returns.
    const db::TextSink to_body = [&response](std::string_view piece) { response.body.append(piece); };
    const db::StoreResult<void> written = write(to_body);
    if (!written) {
        return store_failure(written.error());
    }
    return response;
}

// One task by a lookup that writes its JSON into the body's text.
template <typename Write> Response lookup_answer(unsigned status, Write&& write) {
    std::string json;
    // True means found, with `json` filled; false means no such row; an error means the store
    // failed.
    const db::StoreResult<bool> found = write(json);
    if (!found) {
        return store_failure(found.error());
    }
    if (!*found) {
        return bare(404);
    }
    // The status is a parameter so that `read_back` can answer a creation with 201.
    auto response = json_answer(status);
    response.body = std::move(json);
    return response;
}

// After a write: the row as stored, read by a call of its own. The write
// stays even when the read-back fails.
Response read_back(db::TaskStore& store, std::int64_t id, unsigned status) {
    auto response = lookup_answer(status, [&](std::string& out) { return store.get_task_by_id(id, out); });
    // After a write that succeeded, a 404 would claim the resource is missing. It becomes a 500
    // whose cause is logged instead.
    if (response.status == 404) {
        // Deleted by another request in between.
        return failure("missing_after_write", 0, "the task written was not found when read back");
    }
    return response;
}

template <typename Body> db::TaskFields fields_of(const Body& body, const TaskType& data) {
    return db::TaskFields{
        body.name,    body.description ? std::optional<std::string_view>(*body.description) : std::nullopt,
        body.role,    body.key,
        body.address, body.hash,
        body.active,  body.min_approvals,
        data,
    };
}

// The inputs of PUT /tasks/{id} before its body: the id, then the content type.
Extracted<std::int64_t> update_head_inputs(const Request& request, const RouteParams& params) {
    // The id is checked before the content type, so a bad id sent with a non-JSON type answers
    // 400, not 415.
    auto id = path_id(params.param);
    if (!id) {
        return id;
    }
    if (auto refused = reject_content_type(request)) {
        return tl::unexpected(std::move(*refused));
    }
    return id;
}

} // namespace

std::optional<Response> create_task_head(const Request& request, const RouteParams&) {
    // /tasks has no path parameter, so the content type is the only input before the body.
    return reject_content_type(request);
}

std::optional<Response> update_task_head(const Request& request, const RouteParams& params) {
    auto id = update_head_inputs(request, params);
    if (!id) {
        return std::move(id.error());
    }
    return std::nullopt;
}

Response get_tasks(db::TaskStore& store, const Request&, const RouteParams& params) {
    // The query is decoded before any store call; a duplicate or invalid `active` ends the request
    // with 400.
    auto query = role_query(params.query);
    if (!query) {
        return std::move(query.error());
    }
    return list_answer([&](const db::TextSink& out) { return store.get_all_tasks(query->active, out); });
}

Response get_task(db::TaskStore& store, const Request&, const RouteParams& params) {
    auto id = path_id(params.param);
    if (!id) {
        return std::move(id.error());
    }
    return lookup_answer(200, [&](std::string& out) { return store.get_task_by_id(*id, out); });
}

Response get_task_by_key(db::TaskStore& store, const Request&, const RouteParams& params) {
    auto key = path_text(params.param, "key");
    if (!key) {
        return std::move(key.error());
    }
    return lookup_answer(200, [&](std::string& out) { return store.get_task_by_key(key->view(), out); });
}

Response get_tasks_by_role(db::TaskStore& store, const Request&, const RouteParams& params) {
    auto role_text = path_text(params.param, "role");
    if (!role_text) {
        return std::move(role_text.error());
    }
    // The query is checked before the role name, so "/tasks/role/nobody?active=x" gets the query's
    // 400 with its text body rather than the bare 400.
    auto query = role_query(params.query);
    if (!query) {
        return std::move(query.error());
    }
    const auto role = Role::from_string(role_text->view());
    if (!role) {
        // An unknown role name gets a 400 with no body.
        return bare(400);
    }
    return list_answer(
        [&](const db::TextSink& out) { return store.get_tasks_by_role(*role, query->active, out); });
}

Response create_task(db::TaskStore& store, const Request& request, const RouteParams& params) {
    // This repeats the head check, so the handler rejects a non-JSON content type by itself too.
    if (auto refused = create_task_head(request, params)) {
        return std::move(*refused);
    }
    auto body = json_body<CreateTaskRequest>(request);
    if (!body) {
        return std::move(body.error());
    }
    // The body already decoded (no 422), but its `data` must map to a task type; otherwise the
    // answer is a bare 400.
    const auto data = cli_common::models::get_task_type_from_data(body->data);
    if (!data) {
        return bare(400);
    }
    // The store returns the new row's id, and the row is read back under it as 201.
    auto id = store.create_task(fields_of(*body, *data));
    if (!id) {
        return store_failure(id.error());
    }
    return read_back(store, *id, 201);
}

Response update_task(db::TaskStore& store, const Request& request, const RouteParams& params) {
    auto id = update_head_inputs(request, params);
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
    const auto found = store.update_task(*id, fields_of(*body, *data));
    if (!found) {
        return store_failure(found.error());
    }
    // False means no row has this id, so the answer is 404 without any read-back.
    if (!*found) {
        return bare(404);
    }
    return read_back(store, *id, 200);
}

Response delete_task(db::TaskStore& store, const Request&, const RouteParams& params) {
    auto id = path_id(params.param);
    if (!id) {
        return std::move(id.error());
    }
    const auto deleted = store.delete_task(*id);
    if (!deleted) {
        return store_failure(deleted.error());
    }
    // A deletion answers with no body: 204 when a row was removed, 404 when none matched.
    return bare(*deleted ? 204 : 404);
}

Response deactivate_task(db::TaskStore& store, const Request&, const RouteParams& params) {
    auto id = path_id(params.param);
    if (!id) {
        return std::move(id.error());
    }
    // No body is read; the answer is the row as read back after the change.
    const auto found = store.deactivate_task(*id);
    if (!found) {
        return store_failure(found.error());
    }
    if (!*found) {
        return bare(404);
    }
    return read_back(store, *id, 200);
}

} // namespace quorix::handlers
