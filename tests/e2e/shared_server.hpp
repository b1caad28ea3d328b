#pragma once
// A fixture whose tests share one server, started once per test suite on a
// database in a temporary directory. Each test ends by checking that the
// server is still running, so a request that brings it down fails where it
// was sent.

#include <gtest/gtest.h>

#include "harness.hpp"

namespace quorix::e2e {

class SharedServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        server_ = ServerProcess::start({"--db-path", dir_->file("tasks.db")}, {}, dir_->path()).release();
    }
    static void TearDownTestSuite() {
        delete server_;
        delete dir_;
        server_ = nullptr;
        dir_ = nullptr;
    }
    void TearDown() override { EXPECT_TRUE(server_->running()) << "the server went down"; }

    static Client connect() { return Client(server_->port()); }

    static inline TempDir* dir_ = nullptr;
    static inline ServerProcess* server_ = nullptr;
};

} // namespace quorix::e2e
