#pragma once
// The task endpoints. Each decodes its inputs in a fixed order (path
// parameter, then query string or JSON body), answering the first failure
// with its rejection, then calls the store and maps the outcome to a status.
// The two that read a body also decode, from the head alone, what comes
// before it (`..._head`), so that the HTTP layer knows whether to ask a
// client that waits for `100 Continue` for its body.

#include <optional>

#include "db/task_store.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace quorix::handlers {

using http::Request;
using http::Response;
using http::RouteParams;

Response get_tasks(db::TaskStore& store, const Request& request, const RouteParams& params);
Response get_task(db::TaskStore& store, const Request& request, const RouteParams& params);
Response get_task_by_key(db::TaskStore& store, const Request& request, const RouteParams& params);
Response get_tasks_by_role(db::TaskStore& store, const Request& request, const RouteParams& params);
Response create_task(db::TaskStore& store, const Request& request, const RouteParams& params);
Response update_task(db::TaskStore& store, const Request& request, const RouteParams& params);
// The inputs before the body: the content type; for update_task first the
// id. The rejection of the first that fails, or nothing.
std::optional<Response> create_task_head(const Request& request, const RouteParams& params);
std::optional<Response> update_task_head(const Request& request, const RouteParams& params);
Response delete_task(db::TaskStore& store, const Request& request, const RouteParams& params);
Response deactivate_task(db::TaskStore& store, const Request& request, const RouteParams& params);

} // namespace quorix::handlers
