#pragma once
// A tunnel end over a plain TCP socket: another instance of the cluster.

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "relay/connection_slot.hpp"
#include "relay/tunnel_end.hpp"

namespace wendlo::relay {

class TcpEnd final : public TunnelEnd, public std::enable_shared_from_this<TcpEnd> {
 public:
  // The socket's executor must be a strand.
  TcpEnd(boost::asio::ip::tcp::socket socket, ConnectionSlot slot)
      : socket_(std::move(socket)), slot_(std::move(slot)) {}

  void readSome(boost::asio::mutable_buffer buffer, ReadHandler handler) override;
  void write(boost::asio::const_buffer buffer, WriteHandler handler) override;
  void close() override;

 private:
  boost::asio::ip::tcp::socket socket_;
  ConnectionSlot slot_;
};

}  // namespace wendlo::relay
