// The server in this process, so ThreadSanitizer sees its threads: several worker threads,
// clients on several threads registering, replacing, joining and tunnelling at once.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "relay/server.hpp"
#include "relayauth/names.hpp"
#include "relayauth/signed_headers.hpp"

namespace wendlo::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using WebSocket = websocket::stream<tcp::socket>;

// Opens one authenticated WebSocket to the in-process server. The signed headers bind role,
// target, the /relay path and the current time to the key pair, and the relay's subprotocol is
// offered. A failed connect or handshake throws, which the client thread catches.
std::unique_ptr<WebSocket> dial(asio::io_context& io, uint16_t port, const crypto::KeyPair& keys,
                                const std::string& role, const std::string& target) {
  auto ws = std::make_unique<WebSocket>(io);
  ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  auto headers = *relayauth::SignedHeaders(keys.privateKey, keys.publicKey, role, target, "/relay",
                                           std::chrono::system_clock::now());
  // The decorator keeps its own copy of the headers and sends only the first value of each.
  ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, values] : headers) req.set(name, values.front());
    req.set(beast::http::field::sec_websocket_protocol, std::string(relayauth::kSubprotocol));
  }));
  // Binary frames, so tunnelled bytes arrive unchanged.
  ws->binary(true);
  ws->handshake("127.0.0.1", "/relay");
  return ws;
}

// Reads exactly count bytes regardless of frame boundaries; asking for at most count minus what is
// held keeps it from consuming bytes meant for a later read.
std::string readBytes(WebSocket& ws, size_t count) {
  beast::flat_buffer buffer;
  while (buffer.size() < count) ws.read_some(buffer, count - buffer.size());
  return beast::buffers_to_string(buffer.data());
}

TEST(RelayConcurrency, RegistrationsReplacementsAndTunnelsFromManyThreads) {
  RelayConfig config;
  config.listen = {"127.0.0.1", 0};
  config.threads = 4;
  // Zero lifts the per-address upgrade limit, since every client here connects from 127.0.0.1.
  config.upgradesPerMinute = 0;
  config.grace = std::chrono::seconds(5);
  auto server = Server::create(config);
  ASSERT_TRUE(server.ok()) << server.error().message();
  // Port 0 above lets the system choose; listenPort reports the port actually bound.
  const uint16_t port = (*server)->listenPort();
  int exitCode = -1;
  // run blocks until shutdown, so it gets its own thread; its return value lands in exitCode.
  std::thread runner([&] { exitCode = (*server)->run(); });

  constexpr int kClients = 6, kRounds = 5;
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // Each client has its own io_context and its own host and controller keys, so clients share
    // only the server, never a registration.
    clients.emplace_back([&] {
      try {
        asio::io_context io;
        const auto host = *crypto::generateKeyPair();
        const auto controller = *crypto::generateKeyPair();
        const std::string hostID = relayauth::DeviceID(host.publicKey);
        for (int round = 0; round < kRounds; ++round) {
          // Two registrations under one key each round exercise replacement while other clients
          // join and tunnel.
          auto older = dial(io, port, host, "host", "");
          auto h = dial(io, port, host, "host", "");  // replaces the older one
          auto ctl = dial(io, port, controller, "controller", hostID);
          // Both ends must first read the 19-byte ready line before any tunnel data.
          if (readBytes(*h, 19) != relayauth::kReadyLine || readBytes(*ctl, 19) != relayauth::kReadyLine) ++failures;
          // 100000 and 70000 bytes span many reads, so readBytes loops; the per-round letter makes
          // bytes from a stale round detectable.
          const std::string up(100000, static_cast<char>('a' + round)), down(70000, 'z');
          ctl->write(asio::buffer(up));
          if (readBytes(*h, up.size()) != up) ++failures;
          h->write(asio::buffer(down));
          if (readBytes(*ctl, down.size()) != down) ++failures;
          // Closing the controller must make the relay close the host end too, checked by the read
          // below ending in a WebSocket close rather than data or another error.
          ctl->close(websocket::close_code::normal);
          beast::error_code ec;
          beast::flat_buffer sink;
          h->read(sink, ec);  // the relay closes the host's side too
          if (ec != websocket::error::closed) ++failures;
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);

  // SIGTERM goes to the whole process, where the in-process server stops on it; with no tunnels
  // left it should finish well inside the 5 s grace.
  kill(getpid(), SIGTERM);
  runner.join();
  EXPECT_EQ(exitCode, 0);
  // One join per round per client gives 6 × 5 = 30, and a live tunnel count of zero shows every
  // tunnel was torn down.
  EXPECT_EQ((*server)->metrics().tunnelsJoined.load(), kClients * kRounds);
  EXPECT_EQ((*server)->metrics().tunnels.load(), 0);
}

}  // namespace
}  // namespace wendlo::relay
