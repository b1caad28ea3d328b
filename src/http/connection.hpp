#pragma once
// One accepted connection, served as its own coroutine: reads requests with
// the limits and the head and body deadlines, calls the application, writes
// answers within the write deadline. Internal to the server.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/message.hpp"
#include "http/observer.hpp"
#include "http/server_settings.hpp"

namespace quorix::http {

class AnswerBudget;

// What every connection of a server is served with; it outlives them all.
struct Serving {
    const Application& application;
    const ServerSettings& settings;
    Observer* observer = nullptr;                 // null: nothing is reported
    boost::asio::thread_pool* blocking = nullptr; // null: every call runs on the connection's worker
    AnswerBudget* budget = nullptr;               // null: answers wait without a budget
};

// Serves `socket` until it closes. The socket's executor must serialise its
// handlers (a strand): the deadline's timer runs on it too, and the session
// goes on there after a call made on a blocking thread.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, Serving serving);

} // namespace quorix::http
