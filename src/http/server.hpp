#pragma once
// The HTTP/1 server: the run time (one I/O context run by one worker thread
// per logical processor, and the blocking threads that serving asks for) and
// the accept loop over a bound listening socket. Each accepted connection is
// served by its own coroutine on the workers.

#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "http/listener.hpp"
#include "http/message.hpp"
#include "http/observer.hpp"
#include "http/server_settings.hpp"

namespace quorix::http {

class Server {
public:
    // Builds the run time and starts its workers (idle until `start`).
    // `threads` 0 means one per logical processor that the process may use.
    static tl::expected<std::unique_ptr<Server>, std::string> create(ServerSettings settings = {},
                                                                     unsigned threads = 0);

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // Stops the workers; open connections are dropped.
    ~Server();

    // Accepts connections on `listener` and passes every request to
    // `application`; tells `observer`, when given, what happens on the
    // connections. Starts the blocking threads (ServerSettings::
    // blocking_threads): `blocking_threads` of them when not 0, else as many
    // as the settings say, so that their number may follow from what the
    // application calls (a store's pool of connections), known only after
    // the run time was built. Returns at once; the workers do the serving.
    tl::expected<void, std::string> start(ListeningSocket listener, Application application,
                                          std::shared_ptr<Observer> observer = nullptr,
                                          unsigned blocking_threads = 0);

    // Blocks the calling thread until `stop` (the binary never stops).
    void wait();
    void stop();

    [[nodiscard]] unsigned thread_count() const noexcept;

private:
    struct Impl;
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace quorix::http
