// The controlling side: one outgoing session at a time.
//
//   Connect --spawn--> connectWorker: dial + TLS (12 s, pinned when known)
//                  or connectInternetWorker: relay, tunnel, TLS (relay_controller.cpp)
//     → runControllerSession: challenge (20 s) → hello → auth (20 s) → registered as
//       activeClient_ → receive loop
//   SendInput (input worker) and DisconnectClient act on activeClient_ meanwhile.

#include <set>
#include <string>
#include <utility>

#include "core/text.hpp"
#include "crypto/identity.hpp"
#include "engine/config/config_json.hpp"
#include "engine/config/config_store.hpp"
#include "engine/engine.hpp"
#include "engine/input/input_policy.hpp"
#include "engine/pairing/pairing.hpp"
#include "engine/relay/relay_address.hpp"
#include "engine/relay/relay_socket.hpp"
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
  uint64_t run = 0;
  {
    // A check, not a reservation: a worker that registers second ends itself.
    std::lock_guard lock(mu_);  // guards activeClient_ and clientRun_
    if (activeClient_) return Error("a remote connection is already active");
    run = clientRun_;
  }
  if (relayauth::ValidDeviceID(trimmed)) {
    const std::string id = relayauth::NormalizeDeviceID(trimmed);
    if (trimSpace(snapshot.RelayURL).empty()) {
      return Error("this build has no Internet relay; it can only connect on the same network");
    }
    if (auto relay = normalizeRelayURL(snapshot.RelayURL); !relay) return relay.error();
    status(kClientStatus, "Connecting over the Internet to " + id + "…");
    if (Error e = tasks_.spawn([this, id, pairingCode, run] { connectInternetWorker(id, pairingCode, run); })) {
      status(kClientStatus, "Internet connection failed: " + e.message());
      return e;
    }
    return {};
  }
  auto address = normalizeAddress(trimmed, snapshot.ListenPort);
  if (!address) return address.error();
  status(kClientStatus, "Connecting directly to " + *address + "…");
  if (Error e = tasks_.spawn([this, addr = *address, pairingCode, run] { connectWorker(addr, pairingCode, run); })) {
    status(kClientStatus, "Connection failed: " + e.message());
    return e;
  }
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

void RemoteEngine::connectWorker(const std::string& address, const std::string& pairingCode, uint64_t run) {
  // After DisconnectClient or Close the attempt stands down without a word: the user
  // already saw "Disconnected", and its failure would only be the close that ended it.
  auto stands = [&] {
    std::lock_guard lock(mu_);  // guards clientRun_
    return clientRunStandsLocked(run);
  };
  net::TlsClientConfig tls{.alpn = {std::string(kProtocolLabel)}};
  if (auto pinned = store_->FindTrustedByAddress(address, kRoleHost); pinned && !pinned->CertFingerprint.empty()) {
    tls.pinnedFingerprint = pinned->CertFingerprint;
  }
  auto dialled = net::dialTls(address, tls);
  if (!dialled) {
    if (stands()) status(kClientStatus, "Connection failed: " + dialled.error().message());
    return;
  }
  std::shared_ptr<net::TlsConn> connection = std::move(*dialled);
  auto tracking = trackOutgoing(connection, run);
  if (!tracking) return;
  runControllerSession(connection, pairingCode, run, {address, "", false, "Connected securely to "});
}

void RemoteEngine::runControllerSession(const std::shared_ptr<net::TlsConn>& connection, const std::string& pairingCode,
                                        uint64_t run, const ControllerRoute& route) {
  auto stands = [&] {
    std::lock_guard lock(mu_);  // guards clientRun_
    return clientRunStandsLocked(run);
  };
  std::shared_ptr<framedConn> session = newFramedConn(connection);
  auto end = [&](const std::string& text) {
    session->fail(errClosed());
    if (stands()) status(kClientStatus, text);
  };
  auto networkText = [&](const Error& e) { return route.shortenErrors ? shortNetworkError(e) : e.message(); };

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
  // Whatever computer the relay joined, the session goes on only with the one asked for.
  if (!route.expectedID.empty() && relayauth::NormalizeDeviceID(challenge.DeviceID) != route.expectedID) {
    return end("Connection blocked: the relay connected to an unexpected computer");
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
  if (Error sent = session->send(hello)) return end("Connection failed: " + networkText(sent));

  WireMessage auth;
  connection->setReadDeadline(Clock::now() + kHandshakeMessageLimit);
  received = session->receive(auth);
  connection->setReadDeadline({});
  if (received) return end("Connection failed: " + networkText(received));
  if (auth.Type != kAuthMessage || !auth.OK) {
    const std::string why = boundedPeerText(auth.Error);
    return end("Connection rejected: " + (why.empty() ? std::string("access was rejected") : why));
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
  record.Name = shownName(challenge.DeviceName);
  record.Role = kRoleHost;
  record.PublicKey = challenge.PublicKey;
  record.CertFingerprint = fingerprint;
  record.LastAddress = route.address;
  if (!store_->UpsertTrusted(record) && callbacks_.TrustedChanged) callbacks_.TrustedChanged();

  bool registered = false;
  bool standing = false;
  {
    std::lock_guard lock(mu_);  // guards clientRun_, clientHandshakes_, activeClient_ and the fields that describe it
    standing = clientRunStandsLocked(run);
    if (standing && !activeClient_) {
      clientHandshakes_.erase(connection);
      activeClient_ = session;
      clientName_ = record.Name;
      clientID_ = record.ID;
      remoteWidth_ = auth.Width;
      remoteHeight_ = auth.Height;
      registered = true;
    }
  }
  if (!standing) {
    session->fail(errClosed());
    return;
  }
  if (!registered) return end("Another connection became active");

  status(kClientStatus, route.connectedPrefix + record.Name);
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
  std::set<std::shared_ptr<net::Conn>> handshakes;
  {
    std::lock_guard lock(mu_);  // guards clientRun_, clientHandshakes_, activeClient_ and the fields that describe it
    // Attempts still on their way stand down: none of them registers after this.
    ++clientRun_;
    handshakes = clientHandshakes_;
    session.swap(activeClient_);
    clientName_.clear();
    clientID_.clear();
    remoteWidth_ = 0;
    remoteHeight_ = 0;
    view_.reset();
  }
  for (const auto& conn : handshakes) (void)conn->close();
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
