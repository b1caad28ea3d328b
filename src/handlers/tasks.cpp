#include "handlers/tasks.hpp"

namespace quorix::handlers {

namespace {

// Until the task store and the request decoders are in place.
Response not_implemented() {
    Response response;
    response.status = 501;
    return response;
}

} // namespace

Response get_tasks(const db::SharedConnection&, const Request&, const RouteParams&) {
    return not_implemented();
}
Response get_task(const db::SharedConnection&, const Request&, const RouteParams&) {
    return not_implemented();
}
Response get_task_by_key(const db::SharedConnection&, const Request&, const RouteParams&) {
    return not_implemented();
}
Response get_tasks_by_role(const db::SharedConnection&, const Request&, const RouteParams&) {
    return not_implemented();
}
Response create_task(const db::SharedConnection&, const Request&, const RouteParams&) {
    return not_implemented();
}
Response update_task(const db::SharedConnection&, const Request&, const RouteParams&) {
    return not_implemented();
}
Response delete_task(const db::SharedConnection&, const Request&, const RouteParams&) {
    return not_implemented();
}
Response deactivate_task(const db::SharedConnection&, const Request&, const RouteParams&) {
    return not_implemented();
}

} // namespace quorix::handlers
