#pragma once
// The HTTP application: route table, cross-origin policy and handlers around
// the shared task store.

#include "db/task_store.hpp"
#include "db/wait_observer.hpp"
#include "http/message.hpp"

namespace quorix {

// Builds the application. It keeps one reference to the store for its whole
// life and never changes its routes afterwards. Every task route says that it
// calls the store (Admission::blocking): a server with blocking threads
// (ServerSettings::blocking_threads) makes those calls there, and how long a
// request waited for one is told to `waits`, when given, as the wait of its
// first store call.
http::Application create_app(db::SharedStore store, db::SharedWaitObserver waits = nullptr);

} // namespace quorix
