#pragma once
// The HTTP application: route table, cross-origin policy and handlers around
// the shared task store.

#include "db/task_store.hpp"
#include "http/message.hpp"

namespace quorix {

// Builds the application. It keeps one reference to the store for its whole
// life and never changes its routes afterwards.
http::Application create_app(db::SharedStore store);

} // namespace quorix
