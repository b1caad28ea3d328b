// The server with deadlines of a test's choosing, so that end-to-end tests of
// the deadlines take seconds instead of half minutes: the start-up of the
// `quorix` command (process settings, run time, store, application, bound
// address, announcement line, serving with the log of QUORIX_LOG) with the
// head, body and write deadlines, the minimum rate of answers (bytes a second,
// and its grace) and the budget for unsent answers (bytes) taken from the
// command line.
//
//     quorix_deadline_server --db-path FILE --port N [--head-ms N] [--body-ms N] [--write-ms N]
//                            [--min-rate N] [--rate-grace-ms N] [--budget N]
//
// A start-up failure ends it with status 101 and the reason on standard
// error, a bad QUORIX_LOG with status 2.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "db/init_db.hpp"
#include "db/sqlite_store.hpp"
#include "handlers/app.hpp"
#include "http/listener.hpp"
#include "http/server.hpp"
#include "log/server_log.hpp"
#include "main/process_setup.hpp"

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::_Exit(101);
}

} // namespace

int main(int argc, char** argv) {
    using namespace quorix;
    prepare_process();
    std::map<std::string, std::string> options = {{"--db-path", "app.db"}, {"--port", "0"}};
    for (int i = 1; i + 1 < argc; i += 2) {
        options[argv[i]] = argv[i + 1];
    }
    const auto number = [&](const char* name, std::size_t fallback) {
        const auto found = options.find(name);
        return found == options.end()
                   ? fallback
                   : static_cast<std::size_t>(std::strtoull(found->second.c_str(), nullptr, 10));
    };
    const auto milliseconds = [&](const char* name, std::chrono::milliseconds fallback) {
        return std::chrono::milliseconds(number(name, static_cast<std::size_t>(fallback.count())));
    };
    http::ServerSettings settings;
    settings.head_timeout = milliseconds("--head-ms", settings.head_timeout);
    settings.body_timeout = milliseconds("--body-ms", settings.body_timeout);
    settings.write_timeout = milliseconds("--write-ms", settings.write_timeout);
    settings.min_write_rate = number("--min-rate", settings.min_write_rate);
    settings.min_write_rate_grace = milliseconds("--rate-grace-ms", settings.min_write_rate_grace);
    settings.unsent_answer_budget = number("--budget", settings.unsent_answer_budget);
    const char* log_value = std::getenv("QUORIX_LOG");
    const auto level = log::parse_log_level(log_value == nullptr ? "" : log_value);
    if (!level) {
        std::fprintf(stderr, "bad QUORIX_LOG\n");
        std::_Exit(2);
    }

    auto server = http::Server::create(settings);
    if (!server) {
        fail(server.error());
    }
    auto connection = db::init_db(options["--db-path"]);
    if (!connection) {
        fail(connection.error().to_string());
    }
    const std::string address = "127.0.0.1:" + options["--port"];
    auto listener = http::resolve_and_bind(address);
    if (!listener) {
        fail(listener.error());
    }
    const std::uint16_t bound_port = listener->local_port();
    std::printf("Server running on http://%s\n", address.c_str());
    std::fflush(stdout);
    const auto server_log = log::open_server_log(*level);
    auto started =
        (*server)->start(std::move(*listener), create_app(db::sqlite_store(*connection)), server_log);
    if (!started) {
        fail(started.error());
    }
    if (server_log) {
        server_log->serving({"127.0.0.1", bound_port, options["--db-path"], (*server)->thread_count()});
    }
    (*server)->wait();
    return 0;
}
