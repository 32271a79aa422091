// The controlling side: one outgoing session at a time.
//
//   Connect --spawn--> connectWorker: dial + TLS (12 s, pinned when known) → challenge
//     (20 s) → hello → auth (20 s) → registered as activeClient_ → receive loop
//   SendInput (input worker) and DisconnectClient act on activeClient_ meanwhile.

#include <string>
#include <utility>

#include "core/text.hpp"
#include "crypto/identity.hpp"
#include "engine/config/config_json.hpp"
#include "engine/config/config_store.hpp"
#include "engine/engine.hpp"
#include "engine/input/input_policy.hpp"
#include "engine/pairing/pairing.hpp"
#include "engine/session/framed.hpp"
#include "engine/session/protocol.hpp"
#include "engine/session/reconnect.hpp"
#include "engine/session/session_names.hpp"
#include "engine/session/wire.hpp"
#include "engine/view/stream_stats.hpp"
#include "net/tls.hpp"
#include "relayauth/device_id.hpp"

namespace wendlo::engine {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kHandshakeMessageLimit{20};

}  // namespace

Error RemoteEngine::Connect(const std::string& target, const std::string& pairingCode) {
  const AppConfig snapshot = store_->Snapshot();
  const std::string trimmed(trimSpace(target));
  {
    // A check, not a reservation: a worker that registers second ends itself.
    std::lock_guard lock(mu_);  // guards activeClient_
    if (activeClient_) return Error("a remote connection is already active");
  }
  if (relayauth::ValidDeviceID(trimmed)) {
    // Until the relay client exists a device ID cannot be reached, relay address or not.
    return Error("this build has no Internet relay; it can only connect on the same network");
  }
  auto address = normalizeAddress(trimmed, snapshot.ListenPort);
  if (!address) return address.error();
  status(kClientStatus, "Connecting directly to " + *address + "…");
  tasks_.spawn([this, addr = *address, pairingCode] { connectWorker(addr, pairingCode); });
  return {};
}

Error RemoteEngine::ConnectTrusted(const std::string& deviceID) {
  auto record = store_->FindTrusted(deviceID, kRoleHost);
  if (!record) return Error("that computer is not a trusted remote yet; pair with it once first");
  const AppConfig snapshot = store_->Snapshot();
  std::string address = preferredReconnectAddress(record->ID, record->LastAddress, snapshot.RelayURL);
  if (address.empty()) {
    return Error("no saved address for this trusted computer; connect to it once by its ZVK-… ID");
  }
  return Connect(address, "");
}

void RemoteEngine::connectWorker(const std::string& address, const std::string& pairingCode) {
  net::TlsClientConfig tls{.alpn = {std::string(kProtocolLabel)}};
  if (auto pinned = store_->FindTrustedByAddress(address, kRoleHost); pinned && !pinned->CertFingerprint.empty()) {
    tls.pinnedFingerprint = pinned->CertFingerprint;
  }
  auto dialled = net::dialTls(address, tls);
  if (!dialled) {
    status(kClientStatus, "Connection failed: " + dialled.error().message());
    return;
  }
  std::shared_ptr<net::TlsConn> connection = std::move(*dialled);
  ConnectionTracking tracking(*this, connection);
  std::shared_ptr<framedConn> session = newFramedConn(connection);
  auto end = [&](const std::string& text) {
    session->fail(errClosed());
    status(kClientStatus, text);
  };

  WireMessage challenge;
  connection->setReadDeadline(Clock::now() + kHandshakeMessageLimit);
  Error received = session->receive(challenge);
  connection->setReadDeadline({});
  if (received || challenge.Type != kChallengeMessage || challenge.Version != kProtocolLabel) {
    return end("Connection failed: invalid host handshake");
  }
  auto hostKey = crypto::decodePublicKey(challenge.PublicKey);
  if (!hostKey || crypto::deviceIDFromPublicKey(*hostKey) != challenge.DeviceID) {
    return end("Connection failed: invalid host identity");
  }
  const auto certificates = connection->peerCertificates();
  if (certificates.size() != 1) return end("Connection failed: missing host certificate");
  const std::string fingerprint = crypto::fingerprintDER(certificates.front());
  if (fingerprint != challenge.CertFingerprint) return end("Connection failed: host certificate fingerprint mismatch");

  bool trustedHost = false;
  if (auto record = store_->FindTrusted(challenge.DeviceID, kRoleHost)) {
    if (record->PublicKey != challenge.PublicKey ||
        (!record->CertFingerprint.empty() && record->CertFingerprint != fingerprint)) {
      return end("connection blocked: trusted host identity changed");
    }
    trustedHost = true;
  }
  if (!trustedHost && !validPairCode(pairingCode)) {
    return end("This computer is not trusted. Enter the six-digit pairing code shown on it.");
  }

  const DeviceIdentity identity = store_->Identity();
  const AppConfig snapshot = store_->Snapshot();
  auto signature =
      signTranscript(identity.privateKey, kTranscriptRoleClient, challenge.Nonce, *hostKey, identity.publicKey);
  if (!signature) return end("Connection failed: " + signature.error().message());
  WireMessage hello;
  hello.Type = kHelloMessage;
  hello.Version = kProtocolLabel;
  hello.DeviceID = snapshot.DeviceID;
  hello.DeviceName = snapshot.DeviceName;
  hello.PublicKey = crypto::publicKeyText(identity.publicKey);
  hello.Signature = *signature;
  if (!trustedHost) {
    hello.Proof = pairingProof(pairingCode, kTranscriptRoleClient, challenge.Nonce, *hostKey, identity.publicKey);
  }
  if (Error sent = session->send(hello)) return end("Connection failed: " + sent.message());

  WireMessage auth;
  connection->setReadDeadline(Clock::now() + kHandshakeMessageLimit);
  received = session->receive(auth);
  connection->setReadDeadline({});
  if (received) return end("Connection failed: " + received.message());
  if (auth.Type != kAuthMessage || !auth.OK) {
    return end("Connection rejected: " + (auth.Error.empty() ? std::string("access was rejected") : auth.Error));
  }
  if (!verifyTranscript(*hostKey, auth.Signature, kTranscriptRoleServer, challenge.Nonce, *hostKey,
                        identity.publicKey)) {
    return end("Connection failed: host signature was rejected");
  }
  if (!trustedHost && !verifyPairingProof(pairingCode, auth.Proof, kTranscriptRoleServer, challenge.Nonce, *hostKey,
                                          identity.publicKey)) {
    return end("Connection failed: host did not prove the pairing code");
  }

  TrustedDevice record;
  record.ID = challenge.DeviceID;
  record.Name = boundedName(challenge.DeviceName);
  record.Role = kRoleHost;
  record.PublicKey = challenge.PublicKey;
  record.CertFingerprint = fingerprint;
  record.LastAddress = address;
  if (!store_->UpsertTrusted(record) && callbacks_.TrustedChanged) callbacks_.TrustedChanged();

  bool registered = false;
  {
    std::lock_guard lock(mu_);  // guards activeClient_ and the fields that describe it
    if (!activeClient_) {
      activeClient_ = session;
      clientName_ = record.Name;
      clientID_ = record.ID;
      remoteWidth_ = auth.Width;
      remoteHeight_ = auth.Height;
      registered = true;
    }
  }
  if (!registered) return end("Another connection became active");

  status(kClientStatus, "Connected securely to " + record.Name);
  if (callbacks_.ClientConnection) callbacks_.ClientConnection(true, record.Name);

  for (;;) {
    WireMessage message;
    if (session->receive(message)) break;
    if (!dispatchClientMessage(message)) session->fail(errClosed());
  }

  {
    std::lock_guard lock(mu_);  // guards activeClient_ and the fields that describe it
    if (activeClient_ == session) {
      activeClient_.reset();
      clientName_.clear();
      clientID_.clear();
      remoteWidth_ = 0;
      remoteHeight_ = 0;
      view_.reset();
    }
  }
  session->fail(errClosed());
  status(kClientStatus, "Disconnected");
  if (callbacks_.ClientConnection) callbacks_.ClientConnection(false, "");
}

bool RemoteEngine::dispatchClientMessage(const WireMessage& message) {
  if (message.Type == kDisconnectMessage) return false;
  if (message.Type != kFrameMessage && message.Type != kTilesMessage) return true;
  countScreenMessage(message);
  // A message the canvas refuses never ends the session.
  auto picture = view_.applyMessage(message);
  if (!picture || !*picture) return true;
  {
    std::lock_guard lock(mu_);  // guards remoteWidth_ and remoteHeight_
    remoteWidth_ = (*picture)->Width;
    remoteHeight_ = (*picture)->Height;
  }
  if (callbacks_.Frame) callbacks_.Frame(*picture);
  return true;
}

Error RemoteEngine::SendInput(const InputEvent& event) {
  std::shared_ptr<framedConn> session;
  {
    std::lock_guard lock(mu_);  // guards activeClient_
    session = activeClient_;
  }
  if (!session) return Error("not connected");
  SanitizedInput clean = sanitizeInput(event, kInputSpace, kInputSpace);
  if (!clean.accepted) return Error("input event carried nothing to apply");
  WireMessage message;
  message.Type = kInputMessage;
  message.Input = clean.event;
  return session->send(message);
}

void RemoteEngine::DisconnectClient() {
  std::shared_ptr<framedConn> session;
  {
    std::lock_guard lock(mu_);  // guards activeClient_ and the fields that describe it
    session.swap(activeClient_);
    clientName_.clear();
    clientID_.clear();
    remoteWidth_ = 0;
    remoteHeight_ = 0;
    view_.reset();
  }
  if (session) {
    WireMessage disconnect;
    disconnect.Type = kDisconnectMessage;
    (void)session->send(disconnect);
    session->fail(errClosed());
  }
  if (callbacks_.ClientConnection) callbacks_.ClientConnection(false, "");
  status(kClientStatus, "Disconnected");
}

RemoteEngine::RemoteIdentity RemoteEngine::ActiveRemote() const {
  std::lock_guard lock(mu_);  // guards clientID_ and clientName_
  return {clientID_, clientName_};
}

}  // namespace wendlo::engine
