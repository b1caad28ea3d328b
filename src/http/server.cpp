#include "http/server.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sched.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/answer_budget.hpp"
#include "http/chunk_pool.hpp"
#include "http/connection.hpp"

namespace quorix::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Server::Impl {
    ServerSettings settings;
    // Outlives the connections, which the io_context's destruction ends.
    std::shared_ptr<Observer> observer;
    // The answers of every connection that wait for their clients; outlives
    // the connections too.
    AnswerBudget budget;
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    Application application;
    std::optional<tcp::acceptor> acceptor;

    // The threads of the calls that may block, from `start` on when it asks
    // for any. Joined by stop() after the workers: a call under way still
    // uses the application and its connection, both alive until then.
    std::optional<asio::thread_pool> blocking;

    std::mutex mutex;
    std::condition_variable stopped_signal;
    bool stopped = false;

    Impl(ServerSettings s, unsigned thread_count)
        : settings(s), budget(s.unsent_answer_budget), io(static_cast<int>(thread_count)) {}
};

namespace {

// Accept errors that concern only the one connection: accept the next at once.
bool connection_level_error(const boost::system::error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
           ec == asio::error::connection_reset;
}

void start_session(tcp::socket socket, const Serving& serving) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection_executor = socket.get_executor();
    asio::co_spawn(connection_executor, serve_connection(std::move(socket), serving), asio::detached);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::io_context::executor_type executor,
                                  Serving serving) {
    asio::steady_timer pause(executor);
    // Synchronous accepts below must return at once when nobody is waiting.
    boost::system::error_code ec;
    acceptor.non_blocking(true, ec);
    for (;;) {
        // Each connection gets a strand: its coroutine and its timer never run
        // at the same time, while different connections run in parallel. A
        // strand of the io_context's own executor fits inside the socket's
        // type-erased executor, so sockets share no extra heap block (with its
        // own reference count) between threads.
        auto [accept_ec, socket] =
            co_await acceptor.async_accept(asio::make_strand(executor), asio::as_tuple(asio::use_awaitable));
        ec = accept_ec;
        // Every connection already waiting is taken in this turn: one accept
        // per turn through a busy scheduler would keep the last of a burst of
        // clients waiting for as many turns as there are clients before it.
        while (!ec) {
            start_session(std::move(socket), serving);
            socket = acceptor.accept(asio::make_strand(executor), ec);
        }
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            continue;
        }
        if (!acceptor.is_open()) {
            co_return;
        }
        if (!connection_level_error(ec)) {
            // Out of descriptors or memory: give the system a moment.
            pause.expires_after(std::chrono::seconds(1));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
}

// The logical processors this process may run on: the affinity mask (as set by
// taskset or a cgroup cpuset) rather than every processor of the machine, so a
// server pinned to one core runs one worker instead of several that take turns.
unsigned usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) {
            return static_cast<unsigned>(count);
        }
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

tl::expected<std::unique_ptr<Server>, std::string> Server::create(ServerSettings settings, unsigned threads) {
    if (threads == 0) {
        threads = usable_processors();
    }
    try {
        auto impl = std::make_unique<Impl>(settings, threads);
        impl->work.emplace(impl->io.get_executor());
        std::unique_ptr<Server> server(new Server(std::move(impl)));
        for (unsigned i = 0; i < threads; ++i) {
            server->impl_->threads.emplace_back([io = &server->impl_->io] { io->run(); });
        }
        return server;
    } catch (const std::exception& e) {
        // A half-built server stops the workers it did start.
        return tl::make_unexpected(std::string(e.what()));
    }
}

Server::~Server() {
    stop();
}

tl::expected<void, std::string> Server::start(ListeningSocket listener, Application application,
                                              std::shared_ptr<Observer> observer, unsigned blocking_threads) {
    auto& impl = *impl_;
    if (blocking_threads == 0) {
        blocking_threads = impl.settings.blocking_threads;
    }
    if (blocking_threads > 0) {
        try {
            impl.blocking.emplace(blocking_threads);
            // Each blocking thread may build a long answer at the same time.
            chunk_pool::keep_for_answers(blocking_threads);
        } catch (const std::exception& e) {
            return tl::make_unexpected(std::string(e.what()));
        }
    }
    impl.application = std::move(application);
    impl.observer = std::move(observer);
    const auto protocol = listener.family() == AF_INET6 ? tcp::v6() : tcp::v4();
    boost::system::error_code ec;
    impl.acceptor.emplace(impl.io);
    impl.acceptor->assign(protocol, listener.native_handle(), ec);
    if (ec) {
        impl.acceptor.reset();
        return tl::make_unexpected(ec.message());
    }
    listener.release();
    asio::co_spawn(impl.io,
                   accept_loop(*impl.acceptor, impl.io.get_executor(),
                               Serving{impl.application, impl.settings, impl.observer.get(),
                                       impl.blocking ? &*impl.blocking : nullptr,
                                       impl.settings.unsent_answer_budget > 0 ? &impl.budget : nullptr}),
                   asio::detached);
    return {};
}

void Server::wait() {
    std::unique_lock lock(impl_->mutex);
    impl_->stopped_signal.wait(lock, [this] { return impl_->stopped; });
}

void Server::stop() {
    if (!impl_) {
        return;
    }
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopped) {
            return;
        }
        impl_->stopped = true;
    }
    impl_->work.reset();
    impl_->io.stop();
    for (auto& thread : impl_->threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    if (impl_->blocking) {
        // Calls under way end; their connections are not served any more.
        impl_->blocking->stop();
        impl_->blocking->join();
    }
    impl_->stopped_signal.notify_all();
}

unsigned Server::thread_count() const noexcept {
    return static_cast<unsigned>(impl_->threads.size());
}

} // namespace quorix::http
