// The `quorix` command: the start-up sequence, in its fixed order. Each step
// runs only when the one before it succeeded; a failed step ends the process
// with a report on standard error and status 101.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "db/init_db.hpp"
#include "db/sqlite_store.hpp"
#include "handlers/app.hpp"
#include "http/listener.hpp"
#include "http/observers.hpp"
#include "http/server.hpp"
#include "log/server_log.hpp"
#include "main/cli.hpp"
#include "main/metrics_service.hpp"
#include "main/postgres_module.hpp"
#include "main/process_setup.hpp"

namespace {

struct OpenedStore {
    quorix::db::SharedStore store;
    std::string shown_url; // empty for SQLite
    // The threads on which the store's calls run, off the workers; 0: every
    // call on its worker.
    unsigned blocking_threads = 0;
};

// SQLite's file at db_path, whose calls are quick and run on the workers; or
// PostgreSQL's database (from its module) when its URL is set, whose calls
// wait on the network and run on blocking threads, one per pooled connection:
// no call then waits for a connection while a thread is free, and no thread
// for a connection. `waits`, when given, is told how long calls wait.
tl::expected<OpenedStore, std::string> open_store(const quorix::Cli& cli,
                                                  quorix::db::SharedWaitObserver waits) {
    namespace db = quorix::db;
    if (!cli.database_url.empty()) {
        auto opened = quorix::open_postgres_module_store(cli.database_url, waits);
        if (!opened) {
            return tl::unexpected(std::move(opened.error()));
        }
        return OpenedStore{std::move(opened->store), std::move(opened->shown_url),
                           static_cast<unsigned>(opened->pool_size)};
    }
    auto connection = db::init_db(cli.db_path);
    if (!connection) {
        return tl::unexpected(connection.error().to_string());
    }
    return OpenedStore{db::sqlite_store(std::move(*connection), std::move(waits)), {}};
}

[[noreturn]] void fail(int line, const char* message, const std::string& cause) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "thread 'main' failed at src/main.cpp:%d:\n%s: %s\n"
                 "note: run the program under a debugger (for example gdb) to obtain a call trace\n",
                 line, message, cause.c_str());
    std::fflush(stderr);
    // The workers of the run time are running; leave without unwinding them.
    std::_Exit(101);
}

// Help, version or a usage error: its text on its stream, then its status.
[[noreturn]] void leave(const quorix::CliExit& exit) {
    std::FILE* stream = exit.stream == quorix::CliExit::Stream::out ? stdout : stderr;
    std::fputs(exit.text.c_str(), stream);
    std::fflush(stream);
    std::_Exit(exit.status);
}

// With QUORIX_METRICS, the metrics count the store's calls and the API's
// requests; without, there are none and nothing counts.
std::unique_ptr<quorix::MetricsService> create_metrics(const quorix::Cli& cli) {
    if (cli.metrics.empty()) {
        return nullptr;
    }
    const auto store_kind = cli.database_url.empty() ? quorix::metrics::StoreKind::sqlite
                                                     : quorix::metrics::StoreKind::postgresql;
    return std::make_unique<quorix::MetricsService>(quorix::program_version(), store_kind);
}

// 8. Serve until the process is ended; with QUORIX_LOG, the log on standard
//    error sees every connection, and with QUORIX_METRICS the metrics count
//    them. PostgreSQL's calls run on the blocking threads started here,
//    sized by its pool (the run time was built before the settings were
//    read).
//    The serving line comes first: connections already wait in the listen
//    queue and are answered as soon as the server starts.
void serve(quorix::http::Server& server, quorix::http::ListeningSocket listener, std::uint16_t bound_port,
           quorix::http::Application application, const quorix::Cli& cli, const OpenedStore& store,
           quorix::MetricsService* metrics) {
    using namespace quorix;
    const auto server_log = log::open_server_log(cli.log);
    if (server_log) {
        server_log->serving({cli.host, bound_port, cli.db_path, server.thread_count(),
                             metrics != nullptr ? std::string_view(metrics->address()) : std::string_view(),
                             store.shown_url});
    }
    auto started = server.start(std::move(listener), std::move(application),
                                http::combine(server_log, metrics != nullptr ? metrics->observer() : nullptr),
                                store.blocking_threads);
    if (!started) {
        fail(__LINE__, "Failed to start server", started.error());
    }
    if (metrics != nullptr) {
        auto scraped = metrics->start();
        if (!scraped) {
            fail(__LINE__, "Failed to start the metrics server", scraped.error());
        }
    }
    server.wait();
}

} // namespace

int main(int argc, char** argv) {
    using namespace quorix;
    prepare_process();

    // 1. The run time: its workers exist from here on, idle until serving.
    auto server = http::Server::create();
    if (!server) {
        fail(__LINE__, "Failed building the Runtime", server.error());
    }

    // 2. Settings. Help, version and usage errors (a bad QUORIX_LOG among
    //    them) end the process here, before anything touches the disk or the
    //    network.
    auto cli = parse_cli(argc, argv, process_environment);
    if (!cli) {
        leave(cli.error());
    }
    const std::unique_ptr<MetricsService> metrics = create_metrics(*cli);

    // 3. The task store: creates the file (or, with QUORIX_DATABASE_URL, the
    //    table in PostgreSQL) and its schema when missing, so the store exists
    //    before the socket is bound.
    auto store = open_store(*cli, metrics ? metrics->store_waits() : nullptr);
    if (!store) {
        fail(__LINE__, "Failed to initialize database", store.error());
    }

    // 4. The application.
    http::Application application = metrics
                                        ? create_app(metrics->counted(store->store), metrics->store_waits())
                                        : create_app(store->store);

    // The metrics' own address is bound first: when it cannot be, the
    // process ends before the API listens.
    if (metrics) {
        if (auto bound = metrics->bind(cli->metrics); !bound) {
            fail(__LINE__, "Failed to bind the metrics address", cli->metrics + ": " + bound.error());
        }
    }

    // 5.-6. The address text, resolved and bound.
    const std::string address = cli->host + ":" + std::to_string(cli->port);
    auto listener = http::resolve_and_bind(address);
    if (!listener) {
        fail(__LINE__, "Failed to bind to address", listener.error());
    }
    const std::uint16_t bound_port = listener->local_port();

    // 7. The announcement shows the settings, not the bound address.
    const std::string announcement =
        "Server running on http://" + cli->host + ":" + std::to_string(cli->port) + "\n";
    std::fputs(announcement.c_str(), stdout);
    std::fflush(stdout);

    // 8. Serve until the process is ended.
    serve(**server, std::move(*listener), bound_port, std::move(application), *cli, *store, metrics.get());
    return 0;
}
