/*
 * Builds the relay benchmark's clients. An Identity is a freshly generated key pair with a device
 * ID derived from its public key. `sign` turns an identity into signed relay headers for a role
 * and target, and throws on failure. dialRelay opens a loopback TCP socket, adds those headers and
 * the relay subprotocol to the WebSocket handshake on /relay, and then awaitReady consumes the
 * relay's ready line. upgradeRequest produces the same kind of signed host upgrade as raw HTTP
 * text.
 */
#include "load_clients.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <stdexcept>

#include "core/encoding.hpp"
#include "relayauth/names.hpp"
#include "relayauth/signed_headers.hpp"

namespace wendlo::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

Identity Identity::make() {
  Identity id;
  // The generated key pair is dereferenced without checking whether generation succeeded.
  id.keys = *crypto::generateKeyPair();
  id.deviceID = relayauth::DeviceID(id.keys.publicKey);
  return id;
}

namespace {
relayauth::HeaderMap sign(const Identity& who, const std::string& role, const std::string& target) {
  auto headers = relayauth::SignedHeaders(who.keys.privateKey, who.keys.publicKey, role, target, "/relay",
                                          std::chrono::system_clock::now());
  if (!headers) throw std::runtime_error(headers.error().message());
  return *headers;
}
}  // namespace

tcp::socket dialTCP(asio::io_context& io, int port) {
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
  // No-delay is set so that small round-trip messages are not held back by Nagle's algorithm.
  socket.set_option(tcp::no_delay(true));
  return socket;
}

std::unique_ptr<WebSocket> dialRelay(asio::io_context& io, int port, const Identity& who, const std::string& role,
                                     const std::string& target) {
  auto ws = std::make_unique<WebSocket>(dialTCP(io, port));
  const auto headers = sign(who, role, target);
  ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    // Only the first value of each signed header is sent.
    for (const auto& [name, values] : headers) req.set(name, values.front());
    req.set(beast::http::field::sec_websocket_protocol, std::string(relayauth::kSubprotocol));
  }));
  ws->binary(true);
  ws->auto_fragment(false);
  // Accepts incoming messages up to 8 << 20 = 8,388,608 bytes.
  ws->read_message_max(8 << 20);
  ws->handshake("127.0.0.1:" + std::to_string(port), "/relay");
  return ws;
}

void awaitReady(WebSocket& ws) {
  beast::flat_buffer buffer;
  while (buffer.size() < relayauth::kReadyLine.size()) ws.read_some(buffer, 64);
  if (beast::buffers_to_string(buffer.data()) != relayauth::kReadyLine) throw std::runtime_error("wrong ready line");
}

std::string upgradeRequest(int port, const Identity& who) {
  std::string request = "GET /relay HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: zvk-relay-v1\r\n";
  // Each call signs anew, so every request carries its own signature and time.
  for (const auto& [name, values] : sign(who, "host", "")) request += name + ": " + values.front() + "\r\n";
  return request + "\r\n";
}

}  // namespace wendlo::bench
