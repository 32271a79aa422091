// The hosting side: the listener, the accept loop, and each incoming connection
// from the TLS handshake through authentication to the end of its session.
//
//   accept loop --spawn--> handleIncoming: TLS (15 s) → challenge → hello (20 s)
//     → admitted: auth, trusted record, frame loop task + this task's receive loop
//     → refused: auth with the error text, then closed

#include <string>
#include <utility>

#include "core/text.hpp"
#include "crypto/identity.hpp"
#include "engine/config/config_json.hpp"
#include "engine/config/config_store.hpp"
#include "engine/engine.hpp"
#include "engine/input/input_policy.hpp"
#include "engine/pairing/pair_policy.hpp"
#include "engine/pairing/pairing.hpp"
#include "engine/session/framed.hpp"
#include "engine/session/protocol.hpp"
#include "engine/session/session_names.hpp"
#include "engine/session/wire.hpp"
#include "net/tls.hpp"

namespace wendlo::engine {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr seconds kTlsHandshakeLimit{15};
constexpr seconds kHelloLimit{20};

std::string readyOnNetwork(int port, const std::string& detail) {
  return "Ready on this network (port " + std::to_string(port) + ") • " +
         (detail.empty() ? std::string("Internet relay not configured") : detail);
}

// Sends a refusing "auth" as a best effort and closes the connection.
void refuse(framedConn& session, const std::string& text) {
  WireMessage auth;
  auth.Type = kAuthMessage;
  auth.Error = text;
  (void)session.send(auth);
  session.fail(errClosed());
}

}  // namespace

Error RemoteEngine::StartListener(int port) {
  if (port < 1 || port > 65535) return Error("listen port must be between 1 and 65535");
  std::shared_ptr<net::TlsListener> listener;
  {
    // The socket opens under mu_ so that two calls never create two listeners.
    std::lock_guard lock(mu_);  // guards listener_
    if (listener_) return {};
    net::TlsServerConfig config{store_->Identity().certificate, std::string(kProtocolLabel)};
    auto opened = net::listenTls("", static_cast<uint16_t>(port), config);
    if (!opened) {
      // Port taken or not permitted: loopback only, so relay sessions still work.
      opened = net::listenTls("127.0.0.1", 0, config);
      if (!opened) return opened.error();
    }
    listener_ = std::move(*opened);
    listener = listener_;
  }
  (void)store_->SetListenPort(port);
  if (!trimSpace(store_->Snapshot().RelayURL).empty()) {
    status(kHostStatus, "Connecting this computer to the Internet relay…");
  } else {
    status(kHostStatus, readyOnNetwork(port, ""));
  }
  tasks_.spawn([this, listener] { acceptLoop(listener); });
  // Relay registration starts here once the relay client exists.
  return {};
}

void RemoteEngine::acceptLoop(std::shared_ptr<net::TlsListener> listener) {
  for (;;) {
    auto accepted = listener->accept();
    if (!accepted) {
      bool current;
      {
        std::lock_guard lock(mu_);  // guards listener_
        current = listener_ == listener;
      }
      // A listener closed by StopListener is no longer current and ends quietly.
      if (current) status(kHostStatus, "Listener stopped: " + accepted.error().message());
      return;
    }
    std::shared_ptr<net::TlsConn> conn = std::move(*accepted);
    tasks_.spawn([this, conn] { handleIncoming(conn); });
  }
}

void RemoteEngine::StopListener() {
  std::shared_ptr<net::TlsListener> listener;
  std::set<std::shared_ptr<framedConn>> sessions;
  {
    std::lock_guard lock(mu_);  // guards listener_ and hostSessions_
    listener.swap(listener_);
    sessions = hostSessions_;
  }
  if (listener) (void)listener->close();
  // No "disconnect": each session's receive loop sees the close and removes itself.
  for (const auto& session : sessions) session->fail(errClosed());
  status(kHostStatus, "Connections are off");
}

bool RemoteEngine::IsListening() const {
  std::lock_guard lock(mu_);  // guards listener_
  return listener_ != nullptr;
}

int RemoteEngine::ListeningPort() const {
  std::lock_guard lock(mu_);  // guards listener_
  return listener_ ? listener_->port() : 0;
}

void RemoteEngine::announceListeningStatus(const std::string& detail) {
  AppConfig snapshot = store_->Snapshot();
  if (!trimSpace(snapshot.RelayURL).empty()) {
    status(kHostStatus, detail.empty()
                            ? "Ready on the Internet • ID " + snapshot.DeviceID + " • waiting for a trusted device"
                            : "Ready on the Internet • " + detail + " • ID " + snapshot.DeviceID);
  } else {
    status(kHostStatus, readyOnNetwork(snapshot.ListenPort, detail));
  }
}

void RemoteEngine::handleIncoming(std::shared_ptr<net::TlsConn> connection) {
  if (!connection) return;
  if (!connection->isServer()) {
    (void)connection->close();
    return;
  }
  ConnectionTracking tracking(*this, connection);

  connection->setDeadline(Clock::now() + kTlsHandshakeLimit);
  Error handshake = connection->handshake();
  connection->setDeadline({});
  if (handshake) {
    (void)connection->close();
    return;
  }
  std::shared_ptr<framedConn> session = newFramedConn(connection);

  const DeviceIdentity identity = store_->Identity();
  auto nonce = randomNonce();
  if (!nonce) {
    session->fail(errClosed());
    return;
  }
  const AppConfig snapshot = store_->Snapshot();
  WireMessage challenge;
  challenge.Type = kChallengeMessage;
  challenge.Version = kProtocolLabel;
  challenge.Nonce = *nonce;
  challenge.DeviceID = snapshot.DeviceID;
  challenge.DeviceName = snapshot.DeviceName;
  challenge.PublicKey = crypto::publicKeyText(identity.publicKey);
  challenge.CertFingerprint = crypto::fingerprintDER(identity.certificate.der);
  if (Error sent = session->send(challenge)) {
    session->fail(sent);
    return;
  }

  WireMessage hello;
  connection->setReadDeadline(Clock::now() + kHelloLimit);
  Error received = session->receive(hello);
  connection->setReadDeadline({});
  if (received || hello.Type != kHelloMessage || hello.Version != kProtocolLabel) {
    refuse(*session, "Invalid connection handshake");
    return;
  }
  auto controllerKey = crypto::decodePublicKey(hello.PublicKey);
  if (!controllerKey || crypto::deviceIDFromPublicKey(*controllerKey) != hello.DeviceID) {
    refuse(*session, "Invalid device identity");
    return;
  }
  if (!verifyTranscript(*controllerKey, hello.Signature, kTranscriptRoleClient, *nonce, identity.publicKey,
                        *controllerKey)) {
    refuse(*session, "Device signature was rejected");
    return;
  }

  const std::optional<TrustedDevice> trusted = store_->FindTrusted(hello.DeviceID, kRoleController);
  ControllerHello decision;
  if (trusted) {
    decision.trustedPublicKey = trusted->PublicKey;
  } else {
    if (Error locked = pairGuard_.allow(Clock::now())) {
      refuse(*session, locked.message());
      return;
    }
    HeldPairCode held = currentPairCode();
    decision.heldCode = held.code;
    decision.codeValid = held.valid;
  }
  decision.nonce = *nonce;
  decision.hostKey = identity.publicKey;
  decision.helloPublicKey = hello.PublicKey;
  decision.helloProof = hello.Proof;
  decision.controllerKey = *controllerKey;
  auto admission = authorizeController(decision);
  if (!admission) {
    if (trusted) {
      refuse(*session, "Trusted-device key mismatch");
    } else if (pairGuard_.fail(Clock::now())) {
      (void)GeneratePairCode();
      refuse(*session, "Too many incorrect pairing attempts. A new pairing code was issued.");
    } else {
      refuse(*session, "This device is not trusted. Use the current pairing code.");
    }
    return;
  }
  const bool byCode = *admission == Admission::byCode;

  auto signature =
      signTranscript(identity.privateKey, kTranscriptRoleServer, *nonce, identity.publicKey, *controllerKey);
  if (!signature) {
    session->fail(signature.error());
    return;
  }
  WireMessage auth;
  auth.Type = kAuthMessage;
  auth.Version = kProtocolLabel;
  auth.OK = true;
  auth.DeviceID = snapshot.DeviceID;
  auth.DeviceName = snapshot.DeviceName;
  auth.Signature = *signature;
  if (media_.screenSize) std::tie(auth.Width, auth.Height) = media_.screenSize();
  if (byCode) {
    auth.Proof = pairingProof(decision.heldCode, kTranscriptRoleServer, *nonce, identity.publicKey, *controllerKey);
  }
  if (Error sent = session->send(auth)) {
    session->fail(sent);
    return;
  }

  TrustedDevice record;
  record.ID = hello.DeviceID;
  record.Name = boundedName(hello.DeviceName);
  record.Role = kRoleController;
  record.PublicKey = hello.PublicKey;
  record.LastAddress = remoteHost(connection->remoteAddr());
  if (!store_->UpsertTrusted(record) && callbacks_.TrustedChanged) callbacks_.TrustedChanged();
  pairGuard_.success();
  if (byCode) (void)GeneratePairCode();

  runHostSession(session, record.Name);
}

void RemoteEngine::runHostSession(const std::shared_ptr<framedConn>& session, const std::string& name) {
  std::set<std::shared_ptr<framedConn>> older;
  {
    // Copy and insert in one critical section: of two near-simultaneous admissions
    // exactly one survives.
    std::lock_guard lock(mu_);  // guards hostSessions_
    older = hostSessions_;
    hostSessions_.insert(session);
  }
  for (const auto& previous : older) {
    WireMessage disconnect;
    disconnect.Type = kDisconnectMessage;
    (void)previous->send(disconnect);
    previous->fail(errClosed());
  }
  status(kHostStatus, "Connected: " + name);

  auto stop = std::make_shared<Signal>();
  if (media_.frameLoop) {
    tasks_.spawn([this, session, stop] {
      media_.frameLoop(session, *stop,
                       [this](const std::string& kind, const std::string& message) { status(kind, message); });
    });
  }

  for (;;) {
    WireMessage message;
    if (session->receive(message)) break;
    if (message.Type == kInputMessage && message.Input) {
      SanitizedInput clean = sanitizeInput(*message.Input, kInputSpace, kInputSpace);
      if (clean.accepted && media_.applyInput) media_.applyInput(clean.event);
    } else if (message.Type == kDisconnectMessage) {
      break;
    }
  }

  stop->close();
  session->fail(errClosed());
  // A controller that vanished mid-drag or mid-chord must not leave them stuck on the host.
  if (media_.releaseInput) media_.releaseInput();
  bool listening;
  {
    std::lock_guard lock(mu_);  // guards hostSessions_ and listener_
    hostSessions_.erase(session);
    listening = listener_ != nullptr;
  }
  if (listening) {
    announceListeningStatus("remote session ended");
  } else {
    status(kHostStatus, "Connections are off");
  }
}

}  // namespace wendlo::engine
