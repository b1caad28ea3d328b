#pragma once
// The body of an answer. Most answers are a few hundred bytes: one string. A
// long list is appended piece by piece instead, into chunks from the chunk
// pool: it is never copied while it grows, its memory is reused by the next
// long answer, and the HTTP layer sends the chunks as they are.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/chunk_pool.hpp"

namespace quorix::http {

class Body {
public:
    Body() = default;
    // A body of one text.
    Body(std::string text) noexcept : text_(std::move(text)) {}
    Body(const char* text) : text_(text) {}

    Body(const Body& other);
    Body& operator=(const Body& other);
    Body(Body&&) noexcept = default;
    Body& operator=(Body&&) noexcept = default;
    ~Body() = default;
    // The body becomes this one text.
    Body& operator=(std::string text) noexcept {
        text_ = std::move(text);
        chunked_.reset();
        return *this;
    }
    Body& operator=(const char* text) { return *this = std::string(text); }

    // Adds `text` at the end, in chunks.
    void append(std::string_view text);
    // Empties the body and gives its chunks back.
    void clear() noexcept;

    [[nodiscard]] std::size_t size() const noexcept { return text_.size() + (chunked_ ? chunked_->size : 0); }
    [[nodiscard]] bool empty() const noexcept { return size() == 0; }
    // The memory the body holds: its text's and its chunks', whole.
    [[nodiscard]] std::size_t memory() const noexcept;

    // The whole body as one string, for readers of small bodies and tests.
    [[nodiscard]] std::string text() const;

    // Calls `visit` with each piece of the body in order, as a
    // std::string_view; no piece is empty.
    template <typename Visit> void for_each_piece(Visit&& visit) const {
        if (!text_.empty()) {
            visit(std::string_view(text_));
        }
        for_each_chunk(visit);
    }

private:
    // The appended text: full chunks, then the last one in part; chunk i
    // holds chunk_pool::chunk_size(i) bytes. Apart from the text, so that
    // the many small bodies stay small and cheap to move.
    struct Chunked {
        std::vector<char*> chunks;
        std::size_t size = 0;      // bytes in all chunks
        std::size_t last_used = 0; // bytes in the last chunk

        Chunked() = default;
        Chunked(const Chunked&) = delete;
        Chunked& operator=(const Chunked&) = delete;
        ~Chunked(); // gives the chunks back
    };

    template <typename Visit> void for_each_chunk(Visit&& visit) const {
        if (!chunked_) {
            return;
        }
        const auto& chunks = chunked_->chunks;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const bool last = i + 1 == chunks.size();
            visit(std::string_view(chunks[i], last ? chunked_->last_used : chunk_pool::chunk_size(i)));
        }
    }

    std::string text_; // the text the body was made from, before any chunk
    std::unique_ptr<Chunked> chunked_;
};

} // namespace quorix::http
