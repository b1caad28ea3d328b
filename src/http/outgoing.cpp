/*
 * write_now calls the socket's non-blocking write_some in a loop until done(). After each write,
 * consume moves next_ past the buffers fully written and trims the first partly written one in
 * place, keeping left_ and sent_ in step. Any error, would_block included, returns with the unsent
 * rest kept for the next call.
 */
#include "http/outgoing.hpp"

#include <array>

namespace quorix::http {

namespace asio = boost::asio;
using boost::system::error_code;

// Buffers of 100 and 50 bytes with written = 120 leave left_ at 30, next_ at 1 and the second
// buffer trimmed to its last 30 bytes. Adding to a const_buffer moves its start forward.
void Outgoing::consume(std::size_t written) noexcept {
    left_ -= written;
    sent_ += written;
    while (next_ < buffers_.size() && written >= buffers_[next_].size()) {
        written -= buffers_[next_].size();
        ++next_;
    }
    if (written > 0) {
        buffers_[next_] += written;
    }
}

error_code Outgoing::write_now(asio::ip::tcp::socket& socket) {
    while (!done()) {
        error_code ec;
        const auto rest = buffers();
        std::size_t written = 0;
        if (rest.size() <= 2) {
            // Most answers are a head and one text: a fixed pair of buffers,
            // which Asio gathers without walking a sequence.
            const std::array<asio::const_buffer, 2> pair{rest[0],
                                                         rest.size() == 2 ? rest[1] : asio::const_buffer()};
            written = socket.write_some(pair, ec);
        } else {
            written = socket.write_some(rest, ec);
        }
        if (ec) {
            return ec;
        }
        consume(written);
    }
    return {};
}

// Capacity is counted in bytes of buffer descriptors, not of answer data. Swapping with an empty
// vector frees the storage, which clear() alone would keep.
void Outgoing::release_if_larger_than(std::size_t bytes) {
    if (buffers_.capacity() * sizeof(asio::const_buffer) > bytes) {
        std::vector<asio::const_buffer>().swap(buffers_);
    }
}

} // namespace quorix::http
