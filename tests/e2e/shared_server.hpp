#pragma once
// A fixture whose tests share one server per store: SQLite's, on a database
// in a temporary directory, and PostgreSQL's, on a fresh database of the
// program's cluster (tests/pg), its statements sent unnamed or prepared once
// per connection (quorix_prepared_statements). Each server is started the first time a test
// of its store runs and ended with the suite. Each test ends by checking
// that the server is still running, so a request that brings it down fails
// where it was sent.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "postgres_cluster.hpp"

namespace quorix::e2e {

enum class Store : std::uint8_t { sqlite, postgres, postgres_prepared };

inline std::string store_name(Store store) {
    switch (store) {
    case Store::sqlite:
        return "sqlite";
    case Store::postgres:
        return "postgres";
    case Store::postgres_prepared:
        return "postgres_prepared";
    }
    return "unknown";
}

inline void PrintTo(Store store, std::ostream* out) {
    *out << store_name(store);
}

inline std::string store_param_name(const ::testing::TestParamInfo<Store>& info) {
    return store_name(info.param);
}

// A new, empty store of that kind for a server: the file tasks.db in `dir`,
// or a fresh database of the program's cluster (`url`).
struct NewStore {
    std::vector<std::string> args;
    EnvChanges env;
    std::string url; // PostgreSQL's, without the server's settings
};

inline NewStore new_store(Store store, const TempDir& dir) {
    if (store == Store::sqlite) {
        return {{"--db-path", dir.file("tasks.db")}, {}, {}};
    }
    auto& cluster = testing::PostgresCluster::shared();
    const std::string url = cluster.url(cluster.create_database());
    const std::string settings = store == Store::postgres_prepared ? " quorix_prepared_statements=on" : "";
    return {{}, {{"QUORIX_DATABASE_URL", url + settings}}, url};
}

// A server on a new, empty store of that kind, running in `dir`.
inline std::unique_ptr<ServerProcess> start_server_on(Store store, const TempDir& dir) {
    const NewStore fresh = new_store(store, dir);
    return ServerProcess::start(fresh.args, fresh.env, dir.path());
}

class SharedServerTest : public ::testing::TestWithParam<Store> {
protected:
    void SetUp() override {
        auto& running = servers()[GetParam()];
        if (running.server == nullptr) {
            running.dir = std::make_unique<TempDir>();
            running.server = start_server_on(GetParam(), *running.dir);
        }
        server_ = running.server.get();
    }
    static void TearDownTestSuite() { servers().clear(); }
    void TearDown() override { EXPECT_TRUE(server_->running()) << "the server went down"; }

    Client connect() const { return Client(server_->port()); }

    ServerProcess* server_ = nullptr;

private:
    struct Running {
        std::unique_ptr<TempDir> dir;
        std::unique_ptr<ServerProcess> server; // ends before its directory goes
    };
    static std::map<Store, Running>& servers() {
        static std::map<Store, Running> running;
        return running;
    }
};

} // namespace quorix::e2e
