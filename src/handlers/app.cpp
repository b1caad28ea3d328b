#include "handlers/app.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "handlers/health.hpp"
#include "handlers/tasks.hpp"
#include "http/router.hpp"

namespace quorix {

namespace {

using TaskHandler = http::Response (*)(db::TaskStore&, const http::Request&, const http::RouteParams&);

// A request's wait for a blocking thread, told to the wait observer for the
// store calls that the request makes while this lives.
class WaitBeforeCalls {
public:
    WaitBeforeCalls(db::WaitObserver* waits, std::chrono::steady_clock::duration queued) noexcept
        : waits_(queued == queued.zero() ? nullptr : waits) {
        if (waits_ != nullptr) {
            waits_->waited_before_calls(queued);
        }
    }
    WaitBeforeCalls(const WaitBeforeCalls&) = delete;
    WaitBeforeCalls& operator=(const WaitBeforeCalls&) = delete;
    ~WaitBeforeCalls() {
        if (waits_ != nullptr) {
            waits_->waited_before_calls({});
        }
    }

private:
    db::WaitObserver* waits_;
};

} // namespace

http::Application create_app(db::SharedStore store, db::SharedWaitObserver waits) {
    auto router = std::make_shared<http::Router>();
    const auto bind = [&store, &waits](TaskHandler handler) {
        return [store, waits, handler](const http::Request& request, const http::RouteParams& params) {
            const WaitBeforeCalls queued(waits.get(), request.queued);
            return handler(*store, request, params);
        };
    };
    // Every task route calls the store; those with a body decode part of
    // their inputs before it.
    const http::MethodOptions calls_store{nullptr, true};
    const auto calls_store_with_body = [](http::HeadCheck before_body) {
        return http::MethodOptions{std::move(before_body), true};
    };

    // Registration order fixes the order of the methods in `allow`.
    router->add("/health", "GET",
                [](const http::Request&, const http::RouteParams&) { return handlers::health_check(); });
    router->add("/tasks", "GET", bind(handlers::get_tasks), calls_store);
    router->add("/tasks", "POST", bind(handlers::create_task),
                calls_store_with_body(handlers::create_task_head));
    router->add("/tasks/role/{role}", "GET", bind(handlers::get_tasks_by_role), calls_store);
    router->add("/tasks/key/{key}", "GET", bind(handlers::get_task_by_key), calls_store);
    router->add("/tasks/{id}", "GET", bind(handlers::get_task), calls_store);
    router->add("/tasks/{id}", "PUT", bind(handlers::update_task),
                calls_store_with_body(handlers::update_task_head));
    router->add("/tasks/{id}", "DELETE", bind(handlers::delete_task), calls_store);
    router->add("/tasks/{id}/deactivate", "PATCH", bind(handlers::deactivate_task), calls_store);

    return http::Application([router](const http::Request& request) { return router->handle(request); },
                             [router](const http::Request& head) { return router->admit(head); });
}

} // namespace quorix
