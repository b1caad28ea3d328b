// Answer bodies: a text, or pieces appended into pooled fixed-size chunks.

#include "http/body.hpp"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorix::http {
namespace {

using chunk_pool::kept_chunks;
using chunk_pool::large_chunk_size;
using chunk_pool::small_chunk_size;

// Every byte depends on its position, so a lost, doubled or misplaced byte
// shows.
std::string pattern(std::size_t size) {
    std::string out(size, ' ');
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<char>('a' + (i + i / 251) % 26);
    }
    return out;
}

std::vector<std::string_view> pieces_of(const Body& body) {
    std::vector<std::string_view> pieces;
    body.for_each_piece([&pieces](std::string_view piece) { pieces.push_back(piece); });
    return pieces;
}

// The pieces of `body`: its text (if any), then full chunks of their sizes,
// then the last one in part; none empty.
void expect_layout(const Body& body, std::size_t text_size) {
    const auto pieces = pieces_of(body);
    std::size_t at = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_FALSE(pieces[i].empty()) << i;
        const bool text = text_size > 0 && i == 0;
        const std::size_t chunk = i - (text_size > 0 ? 1 : 0);
        if (text) {
            EXPECT_EQ(pieces[i].size(), text_size);
        } else if (i + 1 < pieces.size()) {
            EXPECT_EQ(pieces[i].size(), chunk_pool::chunk_size(chunk)) << i;
        }
        at += pieces[i].size();
    }
    EXPECT_EQ(at, body.size());
}

TEST(Body, AppendedPiecesFillChunksInOrder) {
    struct Case {
        const char* name;
        std::string text;                // the body's own text, before any piece
        std::vector<std::size_t> pieces; // sizes of the appended pieces
    };
    const std::size_t pooled = small_chunk_size * kept_chunks;
    const std::vector<Case> cases = {
        {"nothing", "", {}},
        {"a text alone", "[]", {}},
        {"empty pieces", "", {0, 0}},
        {"one small piece", "", {2}},
        {"exactly one chunk", "", {small_chunk_size}},
        {"one byte past a chunk", "", {small_chunk_size, 1}},
        {"pieces across boundaries",
         "",
         {1, 4093, small_chunk_size - 1, 2, small_chunk_size * 3 + 17, 0, 999}},
        {"one piece of many chunks", "", {small_chunk_size * 5 + 3}},
        {"a text, then pieces", "{\"head\":true}", {small_chunk_size - 1, 5}},
        {"on into large chunks", "", {pooled - 7, 4093, large_chunk_size, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t total = 0;
        for (const auto size : c.pieces) {
            total += size;
        }
        const std::string source = pattern(total);
        Body body(c.text);
        std::size_t at = 0;
        for (const auto size : c.pieces) {
            body.append(std::string_view(source).substr(at, size));
            at += size;
        }
        EXPECT_EQ(body.size(), c.text.size() + total);
        EXPECT_EQ(body.empty(), c.text.empty() && total == 0);
        EXPECT_TRUE(body.text() == c.text + source);
        expect_layout(body, c.text.size());
    }
    EXPECT_EQ(chunk_pool::in_use(), 0u);
}

TEST(Body, CopiesAreIndependentAndMovesLeaveNothingBehind) {
    const std::string source = pattern(small_chunk_size * 2 + 100);
    Body original("<");
    original.append(source);

    Body copy(original);
    copy.append(">");
    EXPECT_TRUE(original.text() == "<" + source);
    EXPECT_TRUE(copy.text() == "<" + source + ">");
    copy = original;
    EXPECT_TRUE(copy.text() == original.text());

    Body moved(std::move(copy));
    EXPECT_TRUE(moved.text() == original.text());
    EXPECT_TRUE(copy.empty()); // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(pieces_of(copy).empty());
    Body assigned("x");
    assigned = std::move(moved);
    EXPECT_TRUE(assigned.text() == original.text());
    EXPECT_TRUE(moved.empty()); // NOLINT(bugprone-use-after-move)

    // What was left over is usable.
    copy.append("again");
    EXPECT_EQ(copy.text(), "again");
}

// The small chunks a body gives back are the next ones taken, whichever
// thread built the body and whichever releases it, up to the pool's bound;
// the rest go back to the system.
TEST(Body, SmallChunksAreReusedUpToThePoolsBound) {
    const std::string source = pattern(small_chunk_size * kept_chunks + 10);
    std::set<const char*> first;
    {
        Body body;
        std::thread([&body, &source] { body.append(source); }).join();
        for (const auto piece : pieces_of(body)) {
            first.insert(piece.data());
        }
        ASSERT_EQ(first.size(), kept_chunks + 1); // the last one large
        EXPECT_EQ(chunk_pool::in_use(), kept_chunks + 1);
    }
    EXPECT_EQ(chunk_pool::in_use(), 0u);
    EXPECT_EQ(chunk_pool::kept(), kept_chunks);

    Body again;
    again.append(std::string_view(source).substr(0, small_chunk_size * kept_chunks));
    ASSERT_EQ(pieces_of(again).size(), kept_chunks);
    for (const auto piece : pieces_of(again)) {
        EXPECT_TRUE(first.contains(piece.data()));
    }
    EXPECT_EQ(chunk_pool::kept(), 0u);
    again.clear();
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(chunk_pool::kept(), kept_chunks);
    EXPECT_EQ(chunk_pool::in_use(), 0u);
}

// Told how many answers are built at once, the pool keeps the small chunks
// of that many; told fewer, it gives the surplus back.
TEST(Body, ThePoolKeepsTheChunksOfAsManyAnswersAsAreBuiltAtOnce) {
    const std::string source = pattern(small_chunk_size * kept_chunks);
    const auto build_three = [&source] {
        std::vector<Body> bodies(3);
        for (auto& body : bodies) {
            body.append(source);
        }
        EXPECT_EQ(chunk_pool::in_use(), 3 * kept_chunks);
    };
    build_three();
    EXPECT_EQ(chunk_pool::kept(), kept_chunks);

    chunk_pool::keep_for_answers(3);
    build_three();
    EXPECT_EQ(chunk_pool::kept(), 3 * kept_chunks);

    chunk_pool::keep_for_answers(1);
    EXPECT_EQ(chunk_pool::kept(), kept_chunks);
    build_three();
    EXPECT_EQ(chunk_pool::kept(), kept_chunks);
    EXPECT_EQ(chunk_pool::in_use(), 0u);
}

} // namespace
} // namespace quorix::http
