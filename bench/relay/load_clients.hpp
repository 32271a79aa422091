#pragma once
// The load generator's clients: signed WebSocket hosts and controllers of the relay
// (Beast, blocking, one thread each), plain TCP peers for the socat baseline, and a
// prebuilt upgrade request for the upgrade-rate test.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <string>

#include "crypto/keys.hpp"

namespace wendlo::bench {

using tcp = boost::asio::ip::tcp;
using WebSocket = boost::beast::websocket::stream<tcp::socket>;

struct Identity {
  crypto::KeyPair keys;
  std::string deviceID;
  static Identity make();
};

// A signed upgrade in the given role; throws on any failure (benchmarks stop loudly).
std::unique_ptr<WebSocket> dialRelay(boost::asio::io_context& io, int port, const Identity& who,
                                     const std::string& role, const std::string& target);
// Reads the 19-byte ready line.
void awaitReady(WebSocket& ws);

tcp::socket dialTCP(boost::asio::io_context& io, int port);

// The whole HTTP request of a signed host upgrade, ready to write.
std::string upgradeRequest(int port, const Identity& who);

}  // namespace wendlo::bench
