#pragma once
// The PostgreSQL store's connections: at most `capacity` open (the URL's
// quorix_pool_size, else default_pool_size), each lent to one call at a time
// and kept open between calls. The server runs the store's calls on as many
// threads as there are connections, so a call waits here only for a
// connection that is being opened or replaced. Connections are opened by
// a thread of the pool's own, so that a call waits for one only until its
// deadline, however long the connect takes (libpq bounds that by the connect
// timeout, for each address it tries). A connection found broken is closed
// and a later call has a new one opened. After a failed connect the next one
// waits a delay that doubles with each failure, and while the database is
// unreachable calls fail at once rather than wait on it. A connect starts at
// the server of the URL's list that took the last one (after a failover,
// the new primary), so that only one connect waits on a server that is gone.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/pg_connection.hpp"
#include "db/store_error.hpp"

namespace quorix::db {

class PgPool {
public:
    static constexpr std::chrono::milliseconds first_backoff{100};
    static constexpr std::chrono::milliseconds longest_backoff{2'000};

    PgPool(std::shared_ptr<const PgTarget> target, std::size_t capacity);
    PgPool(const PgPool&) = delete;
    PgPool& operator=(const PgPool&) = delete;
    // Waits for a connect in progress.
    ~PgPool();

    // A connection lent to one call; back to the pool when it goes, or closed
    // when the call left it broken.
    class Lease {
    public:
        Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) {}
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();

        PgConnection& operator*() const noexcept { return *conn_; }
        PgConnection* operator->() const noexcept { return conn_.get(); }

    private:
        friend class PgPool;
        Lease(PgPool& pool, std::unique_ptr<PgConnection> conn) noexcept
            : pool_(&pool), conn_(std::move(conn)) {}
        PgPool* pool_;
        std::unique_ptr<PgConnection> conn_;
    };

    // An idle connection that is still open, else the first one that is
    // given back or newly opened before `deadline`.
    StoreResult<Lease> acquire(PgClock::time_point deadline);
    // Adds an open connection (start-up's) to the idle ones.
    void adopt(std::unique_ptr<PgConnection> conn);

private:
    void give_back(std::unique_ptr<PgConnection> conn);
    void open_connections();

    std::shared_ptr<const PgTarget> target_;
    const std::size_t capacity_;

    std::mutex mutex_;
    std::condition_variable changed_; // a connection came, or a connect failed
    std::condition_variable to_open_; // wakes the connecting thread
    std::vector<std::unique_ptr<PgConnection>> idle_;
    std::size_t open_ = 0;       // idle, lent, and asked to be opened
    std::size_t wanted_ = 0;     // asked to be opened, not yet tried
    std::size_t connecting_ = 0; // being opened
    // After a failed connect: no connect before retry_at_, one at a time.
    bool failing_ = false;
    bool probing_ = false;
    std::chrono::milliseconds backoff_{0};
    PgClock::time_point retry_at_{};
    std::string last_failure_;
    std::size_t failures_ = 0;   // connects that failed so far
    std::size_t first_host_ = 0; // the server that took the last connection
    bool stopping_ = false;
    std::thread connector_;
};

} // namespace quorix::db
