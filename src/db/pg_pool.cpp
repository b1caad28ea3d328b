#include "db/pg_pool.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace quorix::db {

PgPool::PgPool(std::shared_ptr<const PgTarget> target, std::size_t capacity)
    : target_(std::move(target)), capacity_(std::max<std::size_t>(capacity, 1)),
      connector_([this] { open_connections(); }) {}

PgPool::~PgPool() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    to_open_.notify_all();
    connector_.join();
}

PgPool::Lease::~Lease() {
    if (conn_ != nullptr) {
        pool_->give_back(std::move(conn_));
    }
}

void PgPool::adopt(std::unique_ptr<PgConnection> conn) {
    {
        const std::lock_guard lock(mutex_);
        ++open_;
        first_host_ = conn->host_index();
        idle_.push_back(std::move(conn));
    }
    changed_.notify_one();
}

void PgPool::give_back(std::unique_ptr<PgConnection> conn) {
    std::vector<std::unique_ptr<PgConnection>> closing;
    {
        const std::lock_guard lock(mutex_);
        if (conn->broken()) {
            if (conn->went_silent()) {
                // Its server may have stopped answering (a hung machine keeps
                // its sockets open): each idle connection to it would cost a
                // call its whole deadline to find out, so they go too.
                const std::size_t host = conn->host_index();
                const auto silent =
                    std::stable_partition(idle_.begin(), idle_.end(),
                                          [host](const auto& idle) { return idle->host_index() != host; });
                std::move(silent, idle_.end(), std::back_inserter(closing));
                idle_.erase(silent, idle_.end());
            }
            closing.push_back(std::move(conn));
            open_ -= closing.size();
        } else {
            idle_.push_back(std::move(conn));
        }
    }
    changed_.notify_one();
    // Broken connections are closed here, outside the lock.
}

void PgPool::open_connections() {
    std::unique_lock lock(mutex_);
    for (;;) {
        to_open_.wait(lock, [this] { return stopping_ || wanted_ > 0; });
        if (stopping_) {
            return;
        }
        --wanted_;
        ++connecting_;
        const std::size_t first_host = first_host_;
        lock.unlock();
        auto opened = PgConnection::open(target_, first_host);
        lock.lock();
        --connecting_;
        probing_ = false;
        if (opened) {
            failing_ = false;
            backoff_ = backoff_.zero();
            first_host_ = (*opened)->host_index();
            idle_.push_back(std::move(*opened));
        } else {
            // The connects asked for meanwhile would fail alike.
            open_ -= 1 + wanted_;
            wanted_ = 0;
            failing_ = true;
            ++failures_;
            backoff_ = std::min(backoff_ == backoff_.zero() ? first_backoff : backoff_ * 2, longest_backoff);
            retry_at_ = PgClock::now() + backoff_;
            last_failure_ = std::move(opened.error());
        }
        changed_.notify_all();
    }
}

StoreResult<PgPool::Lease> PgPool::acquire(PgClock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const std::size_t failures_before = failures_;
    for (;;) {
        // The most recently used first, so that the others may go idle.
        while (!idle_.empty()) {
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            lock.unlock();
            if (conn->usable()) {
                return Lease(*this, std::move(conn));
            }
            conn.reset();
            lock.lock();
            --open_;
        }
        if (failures_ != failures_before) {
            return tl::unexpected(PostgresUnavailable{"cannot connect: " + last_failure_});
        }
        if (open_ < capacity_) {
            // While the database is unreachable, one connect at a time tries
            // it once the delay is over; the other calls do not wait for it.
            if (failing_) {
                if (probing_ || PgClock::now() < retry_at_) {
                    return tl::unexpected(PostgresUnavailable{"cannot connect: " + last_failure_});
                }
                probing_ = true;
            }
            ++open_;
            ++wanted_;
            to_open_.notify_one();
        }
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
            failures_ == failures_before) {
            return tl::unexpected(PostgresUnavailable{
                wanted_ + connecting_ > 0 ? "no connection could be opened before the call's deadline"
                                          : "all " + std::to_string(capacity_) +
                                                " connections stayed busy until the call's deadline"});
        }
    }
}

} // namespace quorix::db
