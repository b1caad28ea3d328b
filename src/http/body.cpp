/*
 * Appended text goes into chunks from the chunk pool, each filled before the next is taken;
 * copying re-appends the pieces into fresh chunks of its own, memory counts every chunk at its
 * whole size, and dropping chunked_ gives them all back.
 */
#include "http/body.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quorix::http {

Body::Chunked::~Chunked() {
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // Chunk i was taken at chunk_size(i), so it goes back at that size.
        chunk_pool::give_back(chunks[i], chunk_pool::chunk_size(i));
    }
}

Body::Body(const Body& other) : text_(other.text_) {
    other.for_each_chunk([this](std::string_view piece) { append(piece); });
}

Body& Body::operator=(const Body& other) {
    if (this != &other) {
        // The copy is built first, so a throw leaves *this as it was.
        Body copy(other);
        *this = std::move(copy);
    }
    return *this;
}

std::size_t Body::memory() const noexcept {
    std::size_t bytes = text_.capacity();
    if (chunked_) {
        for (std::size_t i = 0; i < chunked_->chunks.size(); ++i) {
            bytes += chunk_pool::chunk_size(i);
        }
    }
    return bytes;
}

void Body::append(std::string_view text) {
    if (text.empty()) {
        return;
    }
    if (!chunked_) {
        chunked_ = std::make_unique<Chunked>();
    }
    auto& [chunks, size, last_used] = *chunked_;
    while (!text.empty()) {
        // A new chunk is taken only once the last is full: chunks 0 to 15 hold 64 KiB each, chunk
        // 16 onward 2 MiB.
        if (chunks.empty() || last_used == chunk_pool::chunk_size(chunks.size() - 1)) {
            const std::size_t chunk_size = chunk_pool::chunk_size(chunks.size());
            char* chunk = chunk_pool::take(chunk_size);
            try {
                chunks.push_back(chunk);
            } catch (...) {
                // Not yet owned by chunks, so ~Chunked would not return it.
                chunk_pool::give_back(chunk, chunk_size);
                throw;
            }
            last_used = 0;
        }
        const std::size_t length =
            std::min(text.size(), chunk_pool::chunk_size(chunks.size() - 1) - last_used);
        std::memcpy(chunks.back() + last_used, text.data(), length);
        last_used += length;
        size += length;
        text.remove_prefix(length);
    }
}

void Body::clear() noexcept {
    text_.clear();
    chunked_.reset();
}

std::string Body::text() const {
    std::string out;
    out.reserve(size());
    for_each_piece([&out](std::string_view piece) { out.append(piece); });
    return out;
}

} // namespace quorix::http
