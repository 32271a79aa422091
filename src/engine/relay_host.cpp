// Hosting through the Internet relay: while the listener runs and a relay is in effect,
// one registration stays open under this computer's device ID. When the relay joins a
// controller to it, the tunnel becomes a TLS server connection for handleIncoming, as if
// it had come from the listener.
//
//   startInternetListener --spawn--> internetHostLoop (one per start; a new run ID each time):
//     register (signed "host" upgrade) → ready line (no limit) → handleIncoming → pause 1 s
//     failed registration → "reconnecting", waits 1, 2, 4, 8, 16, 30, 30 … s
//   stopInternetListener cancels the loop and closes its connection, never waiting for it.

#include <string>
#include <utility>

#include "core/text.hpp"
#include "engine/config/config_store.hpp"
#include "engine/engine.hpp"
#include "engine/relay/registration_backoff.hpp"
#include "engine/relay/relay_address.hpp"
#include "engine/relay/relay_socket.hpp"
#include "engine/session/protocol.hpp"
#include "net/tls.hpp"
#include "relayauth/names.hpp"

namespace wendlo::engine {

void RemoteEngine::startInternetListener() {
  const AppConfig snapshot = store_->Snapshot();
  // Without a relay, StartListener has already announced the plain listening status.
  if (trimSpace(snapshot.RelayURL).empty()) return;
  auto relay = normalizeRelayURL(snapshot.RelayURL);
  if (!relay) {
    status(kHostStatus, "Internet relay setting is invalid");
    return;
  }
  auto cancel = std::make_shared<CancelToken>();
  std::shared_ptr<CancelToken> oldCancel;
  std::shared_ptr<net::Conn> oldConn;
  uint64_t runID;
  {
    std::lock_guard lock(mu_);  // guards internetCancel_, internetRunID_ and internetHostConn_
    oldCancel = std::exchange(internetCancel_, cancel);
    oldConn = std::exchange(internetHostConn_, nullptr);
    runID = ++internetRunID_;
  }
  if (oldCancel) oldCancel->cancel();
  if (oldConn) (void)oldConn->close();
  if (Error e = tasks_.spawn([this, cancel, runID, address = *relay] { internetHostLoop(cancel, runID, address); })) {
    status(kHostStatus, "Internet relay reconnecting: " + e.message());
  }
}

void RemoteEngine::stopInternetListener() {
  std::shared_ptr<CancelToken> cancel;
  std::shared_ptr<net::Conn> conn;
  {
    std::lock_guard lock(mu_);  // guards internetCancel_, internetRunID_ and internetHostConn_
    cancel = std::exchange(internetCancel_, nullptr);
    conn = std::exchange(internetHostConn_, nullptr);
    ++internetRunID_;
  }
  if (cancel) cancel->cancel();
  if (conn) (void)conn->close();
}

bool RemoteEngine::setInternetHostConn(uint64_t runID, const std::shared_ptr<net::Conn>& conn) {
  std::lock_guard lock(mu_);  // guards internetRunID_, internetHostConn_ and listener_
  if (runID != internetRunID_ || !listener_) return false;
  internetHostConn_ = conn;
  return true;
}

void RemoteEngine::clearInternetHostConn(uint64_t runID, const std::shared_ptr<net::Conn>& conn) {
  std::lock_guard lock(mu_);  // guards internetRunID_ and internetHostConn_
  if (runID == internetRunID_ && internetHostConn_ == conn) internetHostConn_.reset();
}

void RemoteEngine::internetHostLoop(std::shared_ptr<const CancelToken> cancel, uint64_t runID,
                                    std::string relayAddress) {
  RegistrationBackoff backoff;
  // Ends the loop unless the wait ran its course; nothing is reported once cancelled.
  auto pause = [&](std::chrono::seconds wait) { return cancel->sleepFor(wait); };
  while (!cancel->cancelled()) {
    const std::string deviceID = store_->Snapshot().DeviceID;
    status(kHostStatus, "Registering " + deviceID + " on the Internet…");

    // The TLS server is wrapped around the tunnel at once; its handshake waits for a controller.
    std::shared_ptr<net::TlsConn> tunnel;
    auto dialled = dialRelaySocket({cancel.get(), {}}, *store_, relayAddress, relayauth::kRoleHost, "");
    Error failure = dialled ? Error() : dialled.error();
    if (dialled) {
      auto context = net::makeServerContext({store_->Identity().certificate, std::string(kProtocolLabel)});
      auto server = context ? net::TlsConn::server(std::move(*dialled), *context) : context.error();
      if (server) {
        tunnel = std::move(*server);
      } else {
        failure = server.error();
      }
    }
    if (!tunnel) {
      if (cancel->cancelled()) return;
      status(kHostStatus, "Internet relay reconnecting: " + shortNetworkError(failure));
      if (!pause(backoff.afterFailure())) return;
      continue;
    }
    if (!setInternetHostConn(runID, tunnel)) {
      (void)tunnel->close();
      return;
    }
    if (cancel->cancelled()) return;
    status(kHostStatus, "Ready on the Internet • ID " + deviceID + " • waiting for a trusted device");

    // The registration may stay idle for as long as the relay keeps it.
    if (Error ready = waitRelayReady(*tunnel->inner(), {})) {
      clearInternetHostConn(runID, tunnel);
      (void)tunnel->close();
      if (cancel->cancelled()) return;
      status(kHostStatus, "Internet relay connection was interrupted — reconnecting…");
      backoff.interrupted();
    } else {
      status(kHostStatus, "Internet connection received • authenticating trusted device…");
      handleIncoming(tunnel);
      clearInternetHostConn(runID, tunnel);
      (void)tunnel->close();
      if (cancel->cancelled()) return;
      backoff.sessionEnded();
    }
    if (!pause(kRegistrationPause)) return;
  }
}

}  // namespace wendlo::engine
