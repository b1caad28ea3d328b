#pragma once
// A server of the HTTP layer for in-process tests: two workers on a free
// loopback port, serving `application`.

#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "http/server.hpp"

namespace quorix::http {

struct TestServer {
    std::unique_ptr<Server> server; // null when it failed to start (a test failure is reported)
    std::uint16_t port = 0;
};

// `blocking_threads` is Server::start's: when not 0, it sizes the blocking
// threads in place of the settings.
inline TestServer start_test_server(const ServerSettings& settings, Application application,
                                    std::shared_ptr<Observer> observer = nullptr,
                                    unsigned blocking_threads = 0) {
    auto created = Server::create(settings, 2);
    auto listener = resolve_and_bind("127.0.0.1:0");
    if (!created || !listener) {
        ADD_FAILURE() << (created ? listener.error() : created.error());
        return {};
    }
    TestServer out{std::move(*created), listener->local_port()};
    const auto started = out.server->start(std::move(*listener), std::move(application), std::move(observer),
                                           blocking_threads);
    if (!started) {
        ADD_FAILURE() << started.error();
        return {};
    }
    return out;
}

} // namespace quorix::http
