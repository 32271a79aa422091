/*
 * Adapts a TCP socket to the tunnel-end interface. Reads and writes are dispatched onto the
 * socket's strand, running inline when the caller is already on it, and each handler holds a
 * shared pointer to the end so it outlives its pending operations.
 */
#include "relay/tcp_end.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace wendlo::relay {

namespace asio = boost::asio;

void TcpEnd::readSome(asio::mutable_buffer buffer, ReadHandler handler) {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this(), buffer, handler = std::move(handler)]() mutable {
    self->socket_.async_read_some(buffer, std::move(handler));
  });
}

void TcpEnd::write(asio::const_buffer buffer, WriteHandler handler) {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this(), buffer, handler = std::move(handler)]() mutable {
    asio::async_write(self->socket_, buffer,
                      [handler = std::move(handler)](boost::system::error_code ec, size_t) { handler(ec); });
  });
}

void TcpEnd::close() {
  // Posted, so the close runs after the current handler rather than inside it.
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    self->socket_.close(ignored);
  });
}

}  // namespace wendlo::relay
