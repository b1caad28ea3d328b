#pragma once
// An answer on its way out: the buffers still to be written, in order, the
// first of them possibly in part. Internal to the server.
//
// One system call gathers only so many buffers (Asio passes at most 64, the
// system takes at most IOV_MAX), and a socket takes only what fits into its
// send buffer, so a long answer of many chunks leaves in several writes, each
// going on where the last one stopped.

#include <cstddef>
#include <span>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace quorix::http {

class Outgoing {
public:
    // Forgets what is left and starts a new answer.
    void clear() noexcept {
        buffers_.clear();
        next_ = 0;
        left_ = 0;
        sent_ = 0;
    }
    // Adds a buffer at the end; the bytes it points to must stay until sent.
    void add(boost::asio::const_buffer buffer) {
        buffers_.push_back(buffer);
        left_ += buffer.size();
    }

    [[nodiscard]] bool done() const noexcept { return left_ == 0; }
    // Bytes written since the answer began.
    [[nodiscard]] std::size_t sent() const noexcept { return sent_; }
    // What is still to be written.
    [[nodiscard]] std::span<const boost::asio::const_buffer> buffers() const noexcept {
        return std::span(buffers_).subspan(next_);
    }
    // Drops the first `written` bytes of what is left.
    void consume(std::size_t written) noexcept;

    // Writes as much as the socket takes, which must be non-blocking:
    // success once everything has left, would_block (or try_again) when the
    // socket is full and the rest waits, another error when writing failed.
    boost::system::error_code write_now(boost::asio::ip::tcp::socket& socket);

    // A rare answer of very many chunks must not pin its list of buffers for
    // the connection's life.
    void release_if_larger_than(std::size_t bytes);

private:
    std::vector<boost::asio::const_buffer> buffers_;
    std::size_t next_ = 0; // the first buffer not entirely written
    std::size_t left_ = 0; // bytes not written
    std::size_t sent_ = 0; // bytes written
};

} // namespace quorix::http
