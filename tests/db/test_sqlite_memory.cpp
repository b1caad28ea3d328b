// SQLite's memory: the per-thread block cache that opening a store installs.

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sanitizer/common_interface_defs.h> // also gives GCC a __has_feature

#include "db/init_db.hpp"
#include "db/sqlite.hpp"

#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
#define QUORIX_TEST_ASAN 1
#endif
#if defined(QUORIX_TEST_ASAN) || defined(__SANITIZE_THREAD__) || __has_feature(thread_sanitizer)
// The sanitizers' allocators count their live bytes here (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#define QUORIX_TEST_SANITIZER_MALLOC 1
#endif

namespace quorix::db {
namespace {

// Bytes the process has allocated and not freed.
std::size_t allocated_bytes() {
#ifdef QUORIX_TEST_SANITIZER_MALLOC
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

void fill(void* block, std::size_t size, unsigned char seed) {
    auto* bytes = static_cast<unsigned char*>(block);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(seed + i);
    }
}

// The index of the first byte that differs from what fill wrote, or size.
std::size_t filled_up_to(const void* block, std::size_t size, unsigned char seed) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != static_cast<unsigned char>(seed + i)) {
            return i;
        }
    }
    return size;
}

// Blocks of `size` bytes, as many as it takes to empty that class's free list,
// so that the next block freed is kept.
std::vector<void*> drain(int size) {
    std::vector<void*> blocks(256);
    for (void*& block : blocks) {
        block = sqlite3_malloc(size);
    }
    return blocks;
}

void free_all(const std::vector<void*>& blocks) {
    for (void* block : blocks) {
        sqlite3_free(block);
    }
}

class SqliteMemory : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = init_test_db(); // installs the cache before SQLite initialises
        ASSERT_TRUE(opened) << opened.error().to_string();
        conn_ = *opened;
    }

    SharedConnection conn_;
};

// The sizes SQLite sees are the cache's: a class's size, or the request
// rounded up to 8 above the largest class. glibc's malloc would say 104 for
// 100 bytes, and the sanitizers' exactly 100.
TEST_F(SqliteMemory, BlocksAreSizedByTheCache) {
    struct Case {
        int request;
        int usable;
    };
    for (const Case& c :
         {Case{1, 16}, Case{100, 128}, Case{4096, 4096}, Case{4097, 4104}, Case{100000, 100000}}) {
        void* block = sqlite3_malloc(c.request);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(sqlite3_msize(block), static_cast<sqlite3_uint64>(c.usable)) << c.request;
        fill(block, static_cast<std::size_t>(c.usable), 1); // the whole usable size is SQLite's
        sqlite3_free(block);
    }
}

// A freed block is handed out again for any request of its class on the same
// thread; malloc would serve 100 and 120 bytes from different bins.
TEST_F(SqliteMemory, ReusesAFreedBlockForTheSameClass) {
    std::vector<void*> blocks = drain(100);
    sqlite3_free(blocks.back());
    void* again = sqlite3_malloc(120);
    EXPECT_EQ(again, blocks.back());
    blocks.back() = again;
    fill(again, 128, 2);
    free_all(blocks);
}

// Growing or shrinking keeps the bytes both sizes hold, within a class, across
// classes, into and out of the sizes above them, and between two such sizes.
TEST_F(SqliteMemory, ReallocKeepsTheContents) {
    struct Case {
        int from;
        int to;
    };
    for (const Case& c : {Case{10, 12}, Case{10, 40}, Case{40, 10}, Case{100, 3000}, Case{3000, 10000},
                          Case{10000, 200000}, Case{200000, 5000}, Case{5000, 100}}) {
        void* block = sqlite3_malloc(c.from);
        ASSERT_NE(block, nullptr);
        fill(block, static_cast<std::size_t>(c.from), 3);
        void* moved = sqlite3_realloc(block, c.to);
        ASSERT_NE(moved, nullptr);
        const auto kept = static_cast<std::size_t>(std::min(c.from, c.to));
        EXPECT_EQ(filled_up_to(moved, kept, 3), kept) << c.from << " -> " << c.to;
        EXPECT_GE(sqlite3_msize(moved), static_cast<sqlite3_uint64>(c.to)) << c.from << " -> " << c.to;
        sqlite3_free(moved);
    }
}

// Statements prepared on one thread and finalised on another: the second
// thread keeps the first one's blocks and serves its own statements from
// them, and every answer stays right.
TEST_F(SqliteMemory, BlocksFreedOnAnotherThreadServeThatThread) {
    constexpr int statements = 64;
    std::vector<sqlite3_stmt*> prepared(statements, nullptr);
    std::thread preparing([&] {
        auto guard = conn_->lock();
        for (sqlite3_stmt*& stmt : prepared) {
            ASSERT_EQ(
                sqlite3_prepare_v2(guard.handle(), "SELECT 6 * 7, 'forty' || 'two'", -1, &stmt, nullptr),
                SQLITE_OK);
        }
    });
    preparing.join();

    std::thread finalising([&] {
        auto guard = conn_->lock();
        for (sqlite3_stmt* stmt : prepared) {
            ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
            EXPECT_EQ(sqlite3_column_int(stmt, 0), 42);
            sqlite3_finalize(stmt);
        }
        for (int i = 0; i < statements; ++i) {
            sqlite3_stmt* stmt = nullptr;
            const std::string sql = "SELECT " + std::to_string(i) + ", 'row " + std::to_string(i) + "'";
            ASSERT_EQ(sqlite3_prepare_v2(guard.handle(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
            ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
            EXPECT_EQ(sqlite3_column_int(stmt, 0), i);
            EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                         ("row " + std::to_string(i)).c_str());
            sqlite3_finalize(stmt);
        }
    });
    finalising.join();
}

// A thread's kept blocks go back to malloc when the thread ends.
TEST_F(SqliteMemory, AThreadsBlocksAreReleasedWhenItEnds) {
    constexpr int threads = 8;
    // Sizes that spread over every class.
    const std::vector<int> sizes = {8, 24, 40, 56, 80, 112, 200, 400, 700, 1000, 2000, 4000};
    const std::size_t before = allocated_bytes();
    for (int t = 0; t < threads; ++t) {
        std::thread([&] {
            for (int size : sizes) {
                free_all(drain(size));
            }
        }).join();
    }
    // Every thread keeps tens of KiB until it ends.
    EXPECT_LT(allocated_bytes(), before + 16 * 1024);
}

// Under AddressSanitizer a block in a free list is poisoned: a use after free
// that the cache would otherwise hide is reported.
using SqliteMemoryDeathTest = SqliteMemory;

TEST_F(SqliteMemoryDeathTest, UseOfAKeptBlockIsReported) {
#ifdef QUORIX_TEST_ASAN
    std::vector<void*> blocks = drain(100);
    void* block = blocks.back();
    sqlite3_free(block);
    EXPECT_DEATH(
        {
            __sanitizer_set_report_path("stderr"); // not into the run's report files
            static_cast<volatile char*>(block)[64] = 1;
        },
        "use-after-poison");
    void* again = sqlite3_malloc(100); // handed out again, usable in full
    EXPECT_EQ(again, block);
    blocks.back() = again;
    fill(again, 128, 4);
    free_all(blocks);
#else
    GTEST_SKIP() << "needs AddressSanitizer";
#endif
}

} // namespace
} // namespace quorix::db
