#pragma once
// Limits and deadlines of the HTTP layer. The binary uses the defaults; tests
// shorten the deadlines.

#include <chrono>
#include <cstddef>

namespace quorix::http {

struct ServerSettings {
    // The complete request head must arrive within this time, counted from
    // when the server starts waiting for it.
    std::chrono::milliseconds head_timeout{30'000};
    // The whole body must arrive within this time, counted from the end of
    // the head (or from the `100 Continue` that asked for it).
    std::chrono::milliseconds body_timeout{30'000};
    // An answer whose client takes no byte of it for this long, counted from
    // the last byte it took, is given up.
    std::chrono::milliseconds write_timeout{30'000};
    // An answer that its client takes slower than this on average (bytes a
    // second), once the grace below has passed since it began to wait, is
    // given up: a client that keeps taking a few bytes now and then would
    // otherwise hold its answer for hours. Far below any real link; a client
    // with a normal receive buffer is cut by write_timeout long before this
    // (what its buffer took counts). 0: no minimum.
    std::size_t min_write_rate = 240;
    std::chrono::milliseconds min_write_rate_grace{std::chrono::seconds{5}};
    // The memory that answers waiting for their clients may hold together,
    // in bytes: past it, the answers of the slowest clients are given up
    // until the rest fits, so that slow readers cannot make the server run
    // out of memory for everyone else. Room for dozens of the largest lists,
    // far more than clients at a normal rate hold at once. 0: no budget.
    std::size_t unsent_answer_budget = std::size_t{256} << 20;
    // Request line and header fields together; a longer head gets 431.
    std::size_t head_limit = 417'792;
    // More header fields than this get 431.
    std::size_t max_header_fields = 100;
    // A longer request target gets 414.
    std::size_t max_target_length = 65'534;
    // Bodies past this are not read: the application sees `body_too_large`.
    std::size_t body_limit = 2'097'152;
    // After answering with `connection: close`, how long unread input is
    // drained so the client sees the answer rather than a reset.
    std::chrono::milliseconds linger{1'000};
    // Small answers made quickly wait for one round through the scheduler,
    // so that the answers of connections served in the same round leave
    // together (see the session loop).
    bool batch_answers = true;
    // Threads that make the application calls which may block (those the
    // application's admission marks `blocking`, such as a call to a store
    // across the network): while such a call waits, the I/O workers go on
    // serving other connections. Started with serving, where Server::start
    // may give their number instead. 0: every call runs on the worker that
    // serves its connection, as a store that is quick and local wants.
    unsigned blocking_threads = 0;
};

} // namespace quorix::http
