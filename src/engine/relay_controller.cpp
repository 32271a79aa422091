// The controller through the Internet relay: a signed "controller" upgrade naming the
// target, the relay's ready line, then TLS 1.3 end to end inside the tunnel and the same
// handshake and session as a direct connection, plus one check: the host must be the
// computer that was asked for.
//
//   Connect --spawn--> connectInternetWorker: relay (25 s) → ready (20 s) → TLS (20 s)
//     → runControllerSession (controller.cpp)

#include <string>
#include <utility>

#include "core/text.hpp"
#include "engine/config/config_store.hpp"
#include "engine/engine.hpp"
#include "engine/relay/relay_address.hpp"
#include "engine/relay/relay_socket.hpp"
#include "engine/session/protocol.hpp"
#include "net/tls.hpp"
#include "relayauth/names.hpp"

namespace wendlo::engine {
namespace {

using std::chrono::seconds;

constexpr seconds kRelayDialLimit{25};
constexpr seconds kTunnelReadyLimit{20};
constexpr seconds kTunnelTlsLimit{20};

}  // namespace

void RemoteEngine::connectInternetWorker(const std::string& targetID, const std::string& pairingCode, uint64_t run) {
  // As on the direct path, an attempt that DisconnectClient or Close overtook ends silently.
  auto fail = [&](const std::string& text) {
    bool standing = false;
    {
      std::lock_guard lock(mu_);  // guards clientRun_
      standing = clientRunStandsLocked(run);
    }
    if (standing) status(kClientStatus, text);
  };
  const AppConfig snapshot = store_->Snapshot();
  if (trimSpace(snapshot.RelayURL).empty()) {
    fail("Connection failed: enter a self-hosted Internet relay address first");
    return;
  }
  auto relay = normalizeRelayURL(snapshot.RelayURL);
  if (!relay) {
    fail("Connection failed: " + relay.error().message());
    return;
  }
  auto dialled = dialRelaySocket({&shutdown_, net::Clock::now() + kRelayDialLimit}, *store_, *relay,
                                 relayauth::kRoleController, targetID);
  if (!dialled) {
    fail("Internet connection failed: " + shortNetworkError(dialled.error()));
    return;
  }
  // The host is checked against its own handshake message, not by the TLS layer: the
  // tunnel offers no name to verify and the relayed path has no stored pin at this layer.
  auto context = net::makeClientContext({.alpn = {std::string(kProtocolLabel)}});
  auto client = context ? net::TlsConn::client(std::move(*dialled), *context) : context.error();
  if (!client) {
    fail("Internet connection failed during end-to-end TLS: " + shortNetworkError(client.error()));
    return;
  }
  std::shared_ptr<net::TlsConn> connection = std::move(*client);
  auto tracking = trackOutgoing(connection, run);
  if (!tracking) return;

  if (waitRelayReady(*connection->inner(), kTunnelReadyLimit)) {
    (void)connection->close();
    fail("Internet connection failed: the relay tunnel did not become ready");
    return;
  }
  connection->setDeadline(net::Clock::now() + kTunnelTlsLimit);
  Error handshake = connection->handshake();
  connection->setDeadline({});
  if (handshake) {
    (void)connection->close();
    fail("Internet connection failed during end-to-end TLS: " + shortNetworkError(handshake));
    return;
  }
  runControllerSession(connection, pairingCode, run,
                       {targetID, targetID, true, "Connected securely over the Internet to "});
}

}  // namespace wendlo::engine
