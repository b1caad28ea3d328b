#include "main/process_setup.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <csignal>

namespace quorix {

void prepare_process() {
    // A peer that goes away must show up as a write error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Large request buffers (a body near its limit, a long head) get memory
    // of their own from the system and give it back when released between
    // requests; without a fixed threshold the allocator raises it after the
    // first such buffer and keeps every later one in its heap. Long answers
    // do not pass through here: the chunk pool maps their chunks itself.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // Every connection holds a descriptor: the soft limit of open files goes
    // up to the hard one, as common run times do.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace quorix
