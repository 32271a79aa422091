#pragma once
// A tunnel end over an accepted WebSocket (plain or TLS): binary messages, read as
// a byte stream, each write one message.

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>

#include "relay/connection_slot.hpp"
#include "relay/tunnel_end.hpp"

namespace wendlo::relay {

template <class Stream>
class WsEnd final : public TunnelEnd, public std::enable_shared_from_this<WsEnd<Stream>> {
 public:
  using Socket = boost::beast::websocket::stream<Stream>;

  WsEnd(Socket ws, ConnectionSlot slot) : ws_(std::move(ws)), slot_(std::move(slot)) {}

  void readSome(boost::asio::mutable_buffer buffer, ReadHandler handler) override {
    boost::asio::dispatch(ws_.get_executor(),
                          [self = this->shared_from_this(), buffer, handler = std::move(handler)]() mutable {
                            self->ws_.async_read_some(buffer, std::move(handler));
                          });
  }

  void write(boost::asio::const_buffer buffer, WriteHandler handler) override {
    boost::asio::dispatch(
        ws_.get_executor(), [self = this->shared_from_this(), buffer, handler = std::move(handler)]() mutable {
          self->ws_.async_write(buffer,
                                [handler = std::move(handler)](boost::system::error_code ec, size_t) { handler(ec); });
        });
  }

  void close() override {
    boost::asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      if (self->closing_ || !self->ws_.is_open()) return;
      self->closing_ = true;
      self->ws_.async_close(boost::beast::websocket::close_code::normal, [self](boost::system::error_code) {});
    });
  }

 private:
  Socket ws_;
  ConnectionSlot slot_;
  bool closing_ = false;  // on the strand only
};

}  // namespace wendlo::relay
