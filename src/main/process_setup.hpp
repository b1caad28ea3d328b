#pragma once
// The process-wide settings the server needs, made first thing at start-up.

namespace quorix {

// Ignores SIGPIPE, gives large allocations memory of their own, and raises
// the soft limit of open files to the hard one. Silent; cannot fail (a
// setting the system refuses stays as it was).
void prepare_process();

} // namespace quorix
