// Secure sessions end to end: two engines in one process, each with its own
// configuration folder, on the loopback address; hand-made controllers and hosts
// for the answers an honest peer never provokes; an outside TLS client.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/encoding.hpp"
#include "crypto/certificate.hpp"
#include "crypto/identity.hpp"
#include "crypto/keys.hpp"
#include "engine/config/config_json.hpp"
#include "engine/config/config_store.hpp"
#include "engine/engine.hpp"
#include "engine/pairing/pairing.hpp"
#include "engine/session/framed.hpp"
#include "engine/session/protocol.hpp"
#include "engine/session/session_names.hpp"
#include "engine/session/wire.hpp"
#include "net/tls.hpp"
#include "support/child_process.hpp"
#include "support/engine_harness.hpp"

namespace wendlo::engine {
namespace {

namespace wt = wendlo::testing;
using namespace std::chrono_literals;

constexpr int64_t kScreenWidth = 1280;
constexpr int64_t kScreenHeight = 720;

// The host's screen and input side: a fixed screen size and a record of applied input.
class RecordingMedia {
 public:
  // Builds the callbacks the host engine calls. Both lambdas capture `this`, so this object must
  // outlive any engine given the result. applyInput appends under mu_, then wakes every waiter
  // once the lock is released.
  HostMedia media() {
    HostMedia m;
    m.screenSize = [] { return std::pair<int64_t, int64_t>{kScreenWidth, kScreenHeight}; };
    m.applyInput = [this](const InputEvent& event) {
      {
        std::lock_guard lock(mu_);  // guards events_
        events_.push_back(event);
      }
      added_.notify_all();
    };
    return m;
  }

  // Blocks until at least index+1 events have been applied, then returns a copy of that event;
  // index counts from zero in arrival order. For example, waitForEvent(0) yields the first applied
  // event. Returns nullopt if none arrives within wt::kEventWait.
  std::optional<InputEvent> waitForEvent(size_t index) {
    std::unique_lock lock(mu_);  // guards events_
    // The predicate form rechecks the size after each wakeup. An event that arrived before the
    // wait began is therefore seen at once, and spurious wakeups are ignored.
    if (!added_.wait_for(lock, wt::kEventWait, [&] { return events_.size() > index; })) return std::nullopt;
    return events_[index];
  }

 private:
  std::mutex mu_;  // guards events_
  std::condition_variable added_;
  std::vector<InputEvent> events_;
};

// Turns a failed Result into an empty string. A failed signing or nonce step then leaves an empty
// field for the peer to refuse, instead of stopping the helper.
std::string orEmpty(const Result<std::string>& r) { return r ? *r : std::string(); }

// rfind starting at position 0 can only match at the very start, so this is true exactly when text
// begins with prefix. An empty prefix always matches.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// A code of the right form that is not `code`.
std::string otherCode(const std::string& code) {
  std::string digits = normalizePairCode(code);
  digits[0] = static_cast<char>('0' + (digits[0] - '0' + 1) % 10);
  return digits;
}

// A key pair together with the device ID and public-key text derived from it, in the forms that
// hello and challenge messages carry.
struct Device {
  crypto::KeyPair keys;
  std::string id;
  std::string keyText;
};

// Each call generates a fresh key pair, so every Device is a new identity the host has no record
// of.
Device newDevice() {
  Device d;
  auto keys = crypto::generateKeyPair();
  if (keys) d.keys = *keys;
  d.id = crypto::deviceIDFromPublicKey(d.keys.publicKey);
  d.keyText = crypto::publicKeyText(d.keys.publicKey);
  return d;
}

// A hand-made controller's connection, up to the host's challenge.
struct RogueController {
  // Kept beside the framed session so receive can set a read deadline on the underlying TLS
  // connection.
  std::shared_ptr<net::TlsConn> conn;
  std::shared_ptr<framedConn> session;
  // The host's first message, kept so hellos and checks can sign over its nonce.
  WireMessage challenge;
  // Decoded from the challenge's PublicKey; used as the host key in every transcript this
  // controller signs or verifies.
  crypto::PublicKey hostKey{};

  // Dials with the protocol's ALPN label and reads the first frame as the challenge. Any dial,
  // read or key-decoding error is returned instead of a RogueController. The challenge's Type is
  // not checked here; callers check it themselves where it matters.
  static Result<RogueController> dial(const std::string& address) {
    auto dialled = net::dialTls(address, {.alpn = {std::string(kProtocolLabel)}});
    if (!dialled) return dialled.error();
    RogueController r;
    r.conn = std::move(*dialled);
    r.session = newFramedConn(r.conn);
    if (Error e = r.receive(r.challenge)) return e;
    auto key = crypto::decodePublicKey(r.challenge.PublicKey);
    if (!key) return key.error();
    r.hostKey = *key;
    return r;
  }

  // The hello an honest controller sends; the proof only with a code.
  WireMessage hello(const Device& device, const std::string& code) const {
    WireMessage h;
    h.Type = "hello";
    h.Version = kProtocolLabel;
    h.DeviceID = device.id;
    h.DeviceName = "rogue";
    h.PublicKey = device.keyText;
    // Signs the client role, this challenge's nonce, the host key and the device's own key, in
    // that order. This ties the hello to one host and one connection.
    h.Signature = orEmpty(
        signTranscript(device.keys.privateKey, kTranscriptRoleClient, challenge.Nonce, hostKey, device.keys.publicKey));
    // Without a code the Proof field stays empty, as it is for a trusted controller reconnecting.
    if (!code.empty()) {
      h.Proof = pairingProof(code, kTranscriptRoleClient, challenge.Nonce, hostKey, device.keys.publicKey);
    }
    return h;
  }

  // Sets a fresh deadline before each read. A silent host then yields a timeout error instead of a
  // hang, which lets tests tell a timeout from the host hanging up.
  Error receive(WireMessage& message) {
    conn->setReadDeadline(net::Clock::now() + wt::kEventWait);
    return session->receive(message);
  }

  // Sends the hello and reads the host's answer.
  WireMessage answer(const WireMessage& hello) {
    // Failures are written into Type, and OK keeps its default. Assertions on Type or OK then
    // print the send or receive error text.
    WireMessage auth;
    if (Error e = session->send(hello)) {
      auth.Type = "send failed: " + e.message();
      return auth;
    }
    if (Error e = receive(auth)) auth.Type = "receive failed: " + e.message();
    return auth;
  }
};

// A hand-made host on its own loopback port: it sends the challenge tweakChallenge
// leaves and, when tweakAuth is set, answers the hello with the "auth" it leaves.
class RogueHost {
 public:
  using Tweak = std::function<void(WireMessage&)>;

  // Creates its own device and a certificate for it, then listens on loopback port 0 so the system
  // assigns a free port, and starts run() on a thread. If the certificate or the listener fails,
  // listener_ stays null, ok() is false and no thread starts.
  RogueHost(Tweak tweakChallenge, Tweak tweakAuth, std::string code)
      : device_(newDevice()),
        tweakChallenge_(std::move(tweakChallenge)),
        tweakAuth_(std::move(tweakAuth)),
        code_(std::move(code)) {
    auto der = crypto::createCertificate(device_.keys.privateKey, device_.id, std::chrono::system_clock::now());
    if (!der) return;
    der_ = *der;
    auto listener = net::listenTls(
        "127.0.0.1", 0, {.certificate = {der_, device_.keys.privateKey}, .alpn = std::string(kProtocolLabel)});
    if (!listener) return;
    listener_ = std::move(*listener);
    thread_ = std::thread([this] { run(); });
  }
  // Closing the listener first releases an accept() that no client has reached. Joining before
  // closing could then wait forever.
  ~RogueHost() {
    if (listener_) (void)listener_->close();
    if (thread_.joinable()) thread_.join();
  }

  bool ok() const { return listener_ != nullptr; }
  // Only meaningful when ok() is true, since it reads the assigned port from the listener.
  std::string address() const { return "127.0.0.1:" + std::to_string(listener_->port()); }
  const std::string& id() const { return device_.id; }

 private:
  // Serves exactly one connection. A single deadline over the whole connection bounds every later
  // read and write by wt::kEventWait.
  void run() {
    auto accepted = listener_->accept();
    if (!accepted) return;
    std::shared_ptr<net::TlsConn> conn = std::move(*accepted);
    conn->setDeadline(net::Clock::now() + wt::kEventWait);
    if (conn->handshake()) return;
    auto session = newFramedConn(conn);

    WireMessage challenge;
    challenge.Type = "challenge";
    challenge.Version = kProtocolLabel;
    challenge.Nonce = orEmpty(randomNonce());
    challenge.DeviceID = device_.id;
    challenge.DeviceName = "rogue host";
    challenge.PublicKey = device_.keyText;
    challenge.CertFingerprint = crypto::fingerprintDER(der_);
    // Saved before the tweak, so the auth below is signed over the nonce generated here, whatever
    // tweakChallenge changes.
    const std::string nonce = challenge.Nonce;
    // Applied after every field is set, so each case alters one part of an otherwise honest
    // challenge.
    tweakChallenge_(challenge);
    if (session->send(challenge)) return;

    WireMessage hello;
    // receive returns an Error that is false on success, so this branch runs only when an auth
    // tweak exists and a hello was read. With no tweak, the hello is left to the draining loop
    // below.
    if (tweakAuth_ && !session->receive(hello)) {
      auto controllerKey = crypto::decodePublicKey(hello.PublicKey);
      if (!controllerKey) return;
      WireMessage auth;
      auth.Type = "auth";
      auth.Version = kProtocolLabel;
      auth.OK = true;
      auth.DeviceID = device_.id;
      auth.DeviceName = "rogue host";
      // Same key order as the controller's transcript (host key, then controller key) but with the
      // server role. An honest controller can verify this unchanged.
      auth.Signature = orEmpty(signTranscript(device_.keys.privateKey, kTranscriptRoleServer, nonce,
                                              device_.keys.publicKey, *controllerKey));
      // Deliberately unlike kScreenWidth and kScreenHeight, so an accepting answer can be told
      // apart from the engine's.
      auth.Width = 800;
      auth.Height = 600;
      // Uses code_, which the test also passes to Connect, so an untweaked auth proves the code
      // the controller expects.
      auth.Proof = pairingProof(code_, kTranscriptRoleServer, nonce, device_.keys.publicKey, *controllerKey);
      tweakAuth_(auth);
      if (session->send(auth)) return;
    }
    // Until the controller hangs up (or the deadline).
    while (!session->receive(hello)) {
    }
  }

  // Declared first, so it is initialized before the constructor body uses it to make the
  // certificate and listener.
  const Device device_;
  Tweak tweakChallenge_;
  Tweak tweakAuth_;
  const std::string code_;
  // The certificate's DER bytes; challenges name its fingerprint.
  std::vector<uint8_t> der_;
  std::unique_ptr<net::TlsListener> listener_;
  std::thread thread_;
};

// A host engine listening on a loopback-reachable port and a controller engine, each
// with its own configuration folder and key store.
class SessionFixture : public ::testing::Test {
 protected:
  // Opens the host before the controller, so the host is listening when any test starts.
  // openHost's assertions reach this test through ASSERT_NO_FATAL_FAILURE.
  void SetUp() override {
    auto port = wt::freePort();
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
    ASSERT_NO_FATAL_FAILURE(openHost());
    controller_ = openController(controllerDir_, controllerKeys_, "desk-controller");
    ASSERT_TRUE(controller_);
  }

  // (Re)opens the host over its configuration folder and starts hosting on port_.
  void openHost() {
    // Drops any earlier engine first, so only one engine at a time owns the configuration folder
    // and the port.
    host_.reset();
    auto opened = wt::EngineUnderTest::open(hostDir_.path(), hostKeys_, "studio-host", media_.media());
    ASSERT_TRUE(opened) << opened.error().message();
    host_ = std::move(*opened);
    // The mark is taken before StartListener, so the wait below matches only the ready line from
    // this start, not one from before a reopen.
    const size_t mark = host_->log().size();
    // StartListener returns an Error that is false on success. The next check catches another
    // process taking the port between freePort and here.
    ASSERT_FALSE(host_->engine().StartListener(port_));
    ASSERT_EQ(host_->engine().ListeningPort(), port_) << "the port was taken meanwhile";
    ASSERT_TRUE(host_->log().waitForLine(readyLine("Internet relay not configured"), mark)) << host_->log().dump();
  }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
  // void. Returns nullptr on failure, and callers assert on that.
  static std::unique_ptr<wt::EngineUnderTest> openController(const wt::TempFolder& dir, wt::MemoryKeyStore& keys,
                                                             const std::string& name) {
    auto opened = wt::EngineUnderTest::open(dir.path(), keys, name);
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? std::move(*opened) : nullptr;
  }

  std::string hostAddress() const { return "127.0.0.1:" + std::to_string(port_); }
  // For example, port 50000 with "remote session ended" gives "host: Ready on this network (port
  // 50000) • remote session ended".
  std::string readyLine(const std::string& detail) const {
    return "host: Ready on this network (port " + std::to_string(port_) + ") • " + detail;
  }

  // The client line that ends an attempt begun at log line `from`: the first one
  // after "Connecting …".
  static std::string outcome(wt::EngineUnderTest& controller, size_t from) {
    // Finds the index of the first client line at or after `from` that is not the "Connecting"
    // line. That line is the attempt's result.
    auto at = controller.log().waitFor(
        [](const std::string& l) { return startsWith(l, "client: ") && !startsWith(l, "client: Connecting "); }, from);
    // On timeout the returned text includes the whole log, so the failing comparison shows what
    // happened.
    if (!at) return "(no outcome)\n" + controller.log().dump();
    return controller.log().lines()[*at];
  }
  static std::string connect(wt::EngineUnderTest& controller, const std::string& address, const std::string& code) {
    const size_t mark = controller.log().size();
    // An error from Connect means nothing was started. It comes back as text so each case compares
    // a single string.
    if (Error e = controller.engine().Connect(address, code)) return "error: " + e.message();
    return outcome(controller, mark);
  }
  static std::string connectTrusted(wt::EngineUnderTest& controller, const std::string& id) {
    const size_t mark = controller.log().size();
    if (Error e = controller.engine().ConnectTrusted(id)) return "error: " + e.message();
    return outcome(controller, mark);
  }

  // Pairs with the host's current code and waits until the host has admitted it.
  void pair(wt::EngineUnderTest& controller) {
    // The host mark is taken before connecting, so the "Connected" line waited for must come from
    // this pairing.
    const size_t mark = host_->log().size();
    ASSERT_EQ(connect(controller, hostAddress(), host_->currentCode()), "client: Connected securely to studio-host");
    ASSERT_TRUE(host_->log().waitForLine("host: Connected: " + controller.deviceName(), mark)) << host_->log().dump();
  }

  // Ends the controller's session and waits until both sides are done with it: the
  // controller reports "Disconnected" and a lost connection twice (DisconnectClient, then
  // its worker).
  void disconnect(wt::EngineUnderTest& controller) {
    // Both marks are taken before DisconnectClient, so earlier disconnects do not count toward the
    // two lines awaited.
    const size_t hostMark = host_->log().size();
    const size_t mark = controller.log().size();
    controller.engine().DisconnectClient();
    ASSERT_TRUE(controller.log().waitForCount("client: Disconnected", 2, mark)) << controller.log().dump();
    ASSERT_TRUE(controller.log().waitForCount("disconnected", 2, mark)) << controller.log().dump();
    ASSERT_TRUE(host_->log().waitForLine(readyLine("remote session ended"), hostMark)) << host_->log().dump();
  }

  // Rewrites the host's configuration file with a new certificate for the same key.
  void reissueHostCertificate() {
    // Read before close. The file is rewritten only after the host engine is closed, and host_
    // stays closed until openHost runs again.
    const std::string path = host_->store().filePath();
    const DeviceIdentity identity = host_->store().Identity();
    host_->close();
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    auto cfg = decodeConfig(text.str());
    ASSERT_TRUE(cfg) << cfg.error().message();
    // Same private key and DeviceID with a fresh time, so the new certificate differs only as a
    // certificate; the identity is unchanged.
    auto der = crypto::createCertificate(identity.privateKey, cfg->DeviceID, std::chrono::system_clock::now());
    ASSERT_TRUE(der);
    cfg->CertificateDER = base64Encode(*der);
    auto encoded = encodeConfig(*cfg);
    ASSERT_TRUE(encoded);
    // Truncating replaces the whole file with the re-encoded configuration.
    std::ofstream(path, std::ios::trunc) << *encoded;
  }

  // Declared first, so it is destroyed last. Members go in reverse order, which means host_ and
  // controller_ go before the folders, key stores and media they use.
  RecordingMedia media_;  // outlives host_
  wt::TempFolder hostDir_;
  wt::TempFolder controllerDir_;
  wt::MemoryKeyStore hostKeys_;
  wt::MemoryKeyStore controllerKeys_;
  // Stays 0 until SetUp picks a free port.
  int port_ = 0;
  std::unique_ptr<wt::EngineUnderTest> host_;
  std::unique_ptr<wt::EngineUnderTest> controller_;
};

// The road of a first connection and the trusted reconnect after it; small enough for TSan.
class SessionConcurrency : public SessionFixture {};

TEST_F(SessionConcurrency, PairsByCodeThenReconnectsByTrust) {
  wt::EngineUnderTest& host = *host_;
  wt::EngineUnderTest& controller = *controller_;
  // Opening and starting the host issued exactly one code.
  ASSERT_EQ(host.log().count("code: "), 1u);

  ASSERT_NO_FATAL_FAILURE(pair(controller));
  // A code admits one controller only: a new one was issued.
  ASSERT_TRUE(host.log().waitFor([](const std::string& l) { return startsWith(l, "code: "); }, 1));
  EXPECT_EQ(host.log().count("code: "), 2u);
  EXPECT_EQ(host.log().count("trusted"), 1u);
  EXPECT_EQ(controller.log().count("trusted"), 1u);
  // The connection callback follows the status line.
  EXPECT_TRUE(controller.log().waitForLine("connected: studio-host"));

  auto hostSide = host.store().FindTrusted(controller.deviceID(), kRoleController);
  ASSERT_TRUE(hostSide);
  EXPECT_EQ(hostSide->Name, "desk-controller");
  EXPECT_EQ(hostSide->PublicKey, controller.store().Snapshot().PublicKey);
  // The host pins no certificate for a controller, and keeps only the host part of its address.
  EXPECT_EQ(hostSide->CertFingerprint, "");
  EXPECT_EQ(hostSide->LastAddress, "127.0.0.1");
  EXPECT_FALSE(hostSide->AddedAt.empty());
  EXPECT_FALSE(host.store().FindTrusted(controller.deviceID(), kRoleHost));

  auto controllerSide = controller.store().FindTrusted(host.deviceID(), kRoleHost);
  ASSERT_TRUE(controllerSide);
  EXPECT_EQ(controllerSide->Name, "studio-host");
  EXPECT_EQ(controllerSide->PublicKey, host.store().Snapshot().PublicKey);
  EXPECT_EQ(controllerSide->CertFingerprint, crypto::fingerprintDER(host.store().Identity().certificate.der));
  // The controller side, unlike the host side, keeps the full address with port and pins the
  // host's certificate fingerprint.
  EXPECT_EQ(controllerSide->LastAddress, hostAddress());
  EXPECT_EQ(controller.store().PinnedHost(), host.deviceID());

  const auto remote = controller.engine().ActiveRemote();
  EXPECT_EQ(remote.id, host.deviceID());
  EXPECT_EQ(remote.name, "studio-host");

  // Input crosses sanitised; an event that carries nothing never leaves.
  InputEvent move{.Kind = "move", .X = 2500, .Y = 20000};
  EXPECT_FALSE(controller.engine().SendInput(move));
  auto applied = media_.waitForEvent(0);
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, (InputEvent{.Kind = "move", .X = 2500, .Y = 9999}));
  // A zero wheel delta is refused on the controller with an error, and no event reaches the host.
  EXPECT_EQ(controller.engine().SendInput({.Kind = "wheel", .Delta = 0}).message(),
            "input event carried nothing to apply");

  ASSERT_NO_FATAL_FAILURE(disconnect(controller));
  // Exactly the two lines disconnect() waited for; no extra callback followed.
  EXPECT_EQ(controller.log().count("disconnected"), 2u);
  EXPECT_EQ(controller.engine().ActiveRemote().id, "");
  EXPECT_EQ(controller.engine().SendInput(move).message(), "not connected");

  // The next connection needs no code and leaves the host's code alone.
  const size_t mark = host.log().size();
  // No code is passed, and the host keeps the same code count: a trusted reconnect neither uses
  // nor replaces a code.
  EXPECT_EQ(connectTrusted(controller, host.deviceID()), "client: Connected securely to studio-host");
  ASSERT_TRUE(host.log().waitForLine("host: Connected: desk-controller", mark)) << host.log().dump();
  EXPECT_EQ(host.log().count("code: "), 2u);
  EXPECT_NE(host.currentCode(), "");
  // The record's AddedAt survives the reconnect, so an update does not reset the time the device
  // was first trusted.
  EXPECT_EQ(host.store().FindTrusted(controller.deviceID(), kRoleController)->AddedAt, hostSide->AddedAt);
  ASSERT_NO_FATAL_FAILURE(disconnect(controller));
}

// A 100-character name is cut to 64 characters, and a name of only whitespace becomes "Trusted
// Computer". Each case is a new device paired with the code current at that moment.
TEST_F(SessionConcurrency, PeerNamesAreBounded) {
  struct Case {
    std::string sent, shown;
  };
  const Case cases[] = {
      {std::string(100, 'n'), std::string(64, 'n')},
      {" \t ", "Trusted Computer"},
  };
  for (const auto& c : cases) {
    auto rogue = RogueController::dial(hostAddress());
    ASSERT_TRUE(rogue) << rogue.error().message();
    const Device device = newDevice();
    WireMessage hello = rogue->hello(device, host_->currentCode());
    hello.DeviceName = c.sent;
    // Only OK is checked; the record below shows the name the host kept.
    ASSERT_TRUE(rogue->answer(hello).OK);
    // Each admission ends the one before and issues the code the next one uses.
    EXPECT_TRUE(host_->log().waitForLine("host: Connected: " + c.shown)) << host_->log().dump();
    auto record = host_->store().FindTrusted(device.id, kRoleController);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Name, c.shown);
  }
}

TEST_F(SessionConcurrency, SecondControllerEndsTheFirst) {
  // The first controller is hand-made so that what it receives can be read.
  auto first = RogueController::dial(hostAddress());
  ASSERT_TRUE(first) << first.error().message();
  const Device device = newDevice();
  const std::string code = host_->currentCode();
  const WireMessage auth = first->answer(first->hello(device, code));

  // The accepting answer, checked field by field.
  ASSERT_EQ(auth.Type, "auth");
  EXPECT_TRUE(auth.OK);
  EXPECT_EQ(auth.Error, "");
  EXPECT_EQ(auth.Version, kProtocolLabel);
  EXPECT_EQ(auth.DeviceID, host_->deviceID());
  EXPECT_EQ(auth.DeviceName, "studio-host");
  EXPECT_EQ(auth.Width, kScreenWidth);
  EXPECT_EQ(auth.Height, kScreenHeight);
  // Verifies the server-role transcript over the same nonce and key order the controller signed,
  // proving the host holds the key it announced.
  EXPECT_TRUE(verifyTranscript(first->hostKey, auth.Signature, kTranscriptRoleServer, first->challenge.Nonce,
                               first->hostKey, device.keys.publicKey));
  EXPECT_TRUE(verifyPairingProof(code, auth.Proof, kTranscriptRoleServer, first->challenge.Nonce, first->hostKey,
                                 device.keys.publicKey));
  ASSERT_TRUE(host_->log().waitForLine("host: Connected: rogue")) << host_->log().dump();

  const size_t mark = host_->log().size();
  ASSERT_NO_FATAL_FAILURE(pair(*controller_));
  WireMessage message;
  // The first controller receives a "disconnect" message. The next read then fails with a hang-up,
  // not a timeout.
  ASSERT_FALSE(first->receive(message));
  EXPECT_EQ(message.Type, "disconnect");
  Error ended = first->receive(message);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(ended.is(ErrorKind::Timeout)) << ended.message();

  // Whatever order the two sessions report in, the new one is the last "Connected".
  std::string lastConnected;
  // Takes the last matching line, so the order in which the two sessions logged does not matter.
  for (const auto& l : host_->log().lines()) {
    if (startsWith(l, "host: Connected: ")) lastConnected = l;
  }
  EXPECT_EQ(lastConnected, "host: Connected: desk-controller");
  EXPECT_TRUE(host_->log().waitForLine(readyLine("remote session ended"), mark));
  ASSERT_NO_FATAL_FAILURE(disconnect(*controller_));
}

TEST_F(SessionConcurrency, HostingOffEndsTheSessionWithoutDisconnect) {
  auto rogue = RogueController::dial(hostAddress());
  ASSERT_TRUE(rogue) << rogue.error().message();
  const WireMessage auth = rogue->answer(rogue->hello(newDevice(), host_->currentCode()));
  ASSERT_TRUE(auth.OK) << auth.Type << " " << auth.Error;
  ASSERT_TRUE(host_->log().waitForLine("host: Connected: rogue")) << host_->log().dump();

  const size_t mark = host_->log().size();
  // Unlike a second controller, stopping hosting sends the session no "disconnect" message: the
  // read below fails and leaves Type empty.
  host_->engine().StopListener();
  EXPECT_FALSE(host_->engine().IsListening());
  EXPECT_EQ(host_->engine().ListeningPort(), 0);
  WireMessage message;
  Error ended = rogue->receive(message);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(ended.is(ErrorKind::Timeout)) << ended.message();
  EXPECT_EQ(message.Type, "");

  // StopListener's line and the ending session's line say the same.
  auto off = host_->log().waitForLine("host: Connections are off", mark);
  ASSERT_TRUE(off);
  // A second identical line after the first, one from StopListener and one from the ending
  // session.
  ASSERT_TRUE(host_->log().waitForLine("host: Connections are off", *off + 1)) << host_->log().dump();
  EXPECT_EQ(host_->log().count("host: Ready"), 1u);  // only the one from StartListener
  // The dial fails within 5 seconds, so nothing is listening on the port any more.
  EXPECT_TRUE(net::dialTls(hostAddress(), {}, 5s).error());
}

// Tables of refusals and failures, each reached through real connections; quick enough for TSan.
class SessionRefusalsConcurrency : public SessionFixture {};

TEST_F(SessionRefusalsConcurrency, UntrustedControllerNeedsTheCurrentCode) {
  struct Case {
    std::string code;
    std::string outcome;
  };
  // The same length and form as the real code, but with a different first digit.
  const std::string wrong = otherCode(host_->currentCode());
  const Case cases[] = {
      {wrong, "client: Connection rejected: This device is not trusted. Use the current pairing code."},
      // Checked on the controller before any hello is sent: the host counts nothing.
      {"", "client: This computer is not trusted. Enter the six-digit pairing code shown on it."},
      {"12345", "client: This computer is not trusted. Enter the six-digit pairing code shown on it."},
      {"12a-456", "client: This computer is not trusted. Enter the six-digit pairing code shown on it."},
  };
  const std::string code = host_->currentCode();
  for (const auto& c : cases) {
    EXPECT_EQ(connect(*controller_, hostAddress(), c.code), c.outcome) << "code " << c.code;
  }
  // Neither a refused code nor a code refused locally made the host issue a new one.
  EXPECT_EQ(host_->currentCode(), code);
  EXPECT_FALSE(controller_->store().FindTrusted(host_->deviceID(), kRoleHost));
  EXPECT_FALSE(host_->store().FindTrusted(controller_->deviceID(), kRoleController));
  EXPECT_EQ(host_->log().count("host: Connected"), 0u);
  // One wrong attempt was counted: four more lock the guard, so a right code still works now.
  ASSERT_NO_FATAL_FAILURE(pair(*controller_));
  ASSERT_NO_FATAL_FAILURE(disconnect(*controller_));
}

TEST_F(SessionRefusalsConcurrency, OperationErrors) {
  RemoteEngine& host = host_->engine();
  RemoteEngine& controller = controller_->engine();
  const size_t hostLines = host_->log().size();
  // Ports outside 1 to 65535 are refused by value, before anything is bound.
  EXPECT_EQ(host.StartListener(0).message(), "listen port must be between 1 and 65535");
  EXPECT_EQ(host.StartListener(65536).message(), "listen port must be between 1 and 65535");
  // Already listening: success, nothing reported, the same listener.
  EXPECT_FALSE(host.StartListener(port_ + 1));
  EXPECT_EQ(host.ListeningPort(), port_);
  EXPECT_EQ(host_->log().size(), hostLines);

  // A trusted host record with no LastAddress, which the last case below needs.
  ASSERT_FALSE(controller_->store().UpsertTrusted(
      {.ID = "ZVK-ABCDE-FGHIJ-KLMNOP", .Name = "no address", .Role = std::string(kRoleHost), .PublicKey = "x"}));
  struct Case {
    std::function<Error()> call;
    const char* error;
  };
  const Case cases[] = {
      {[&] { return controller.Connect("zvk-abcde-fghij-klmnop", ""); },
       "this build has no Internet relay; it can only connect on the same network"},
      {[&] { return controller.Connect("  ", "123456"); }, "enter the IP address or computer name"},
      {[&] { return controller.Connect("[fe80::1]", "123456"); }, "use an address such as 192.168.1.20:56321"},
      {[&] { return controller.ConnectTrusted(host_->deviceID()); },
       "that computer is not a trusted remote yet; pair with it once first"},
      {[&] { return controller.ConnectTrusted("ZVK-ABCDE-FGHIJ-KLMNOP"); },
       "no saved address for this trusted computer; connect to it once by its ZVK-… ID"},
  };
  const size_t controllerLines = controller_->log().size();
  // Each call fails before any connection is attempted, with the exact text shown.
  for (const auto& c : cases) EXPECT_EQ(c.call().message(), c.error);
  // Nothing was started: no status line.
  EXPECT_EQ(controller_->log().size(), controllerLines) << controller_->log().dump();

  ASSERT_NO_FATAL_FAILURE(pair(*controller_));
  // A Connect while a session is active is refused, even without a code.
  EXPECT_EQ(controller.Connect(hostAddress(), "").message(), "a remote connection is already active");
  ASSERT_NO_FATAL_FAILURE(disconnect(*controller_));
}

TEST_F(SessionRefusalsConcurrency, GuardLocksAfterFiveWrongCodesButNotForTrustedControllers) {
  wt::TempFolder trustedDir;
  wt::MemoryKeyStore trustedKeys;
  auto trusted = openController(trustedDir, trustedKeys, "trusted-laptop");
  ASSERT_TRUE(trusted);
  // Paired and disconnected before any wrong code, so this controller is trusted before the guard
  // locks.
  ASSERT_NO_FATAL_FAILURE(pair(*trusted));
  ASSERT_NO_FATAL_FAILURE(disconnect(*trusted));

  const std::string code = host_->currentCode();
  const std::string wrong = otherCode(code);
  // Four wrong codes are refused as plain mismatches.
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(connect(*controller_, hostAddress(), wrong),
              "client: Connection rejected: This device is not trusted. Use the current pairing code.")
        << "attempt " << i;
  }
  const size_t codes = host_->log().count("code: ");
  // The fifth wrong code locks the guard and makes the host issue a new code.
  EXPECT_EQ(connect(*controller_, hostAddress(), wrong),
            "client: Connection rejected: Too many incorrect pairing attempts. A new pairing code was issued.");
  EXPECT_EQ(host_->log().count("code: "), codes + 1);
  EXPECT_NE(host_->currentCode(), code);

  // Locked: the right code is refused before it is looked at.
  EXPECT_EQ(connect(*controller_, hostAddress(), host_->currentCode()),
            "client: Connection rejected: too many incorrect pairing attempts; try again shortly");
  EXPECT_EQ(host_->log().count("code: "), codes + 1);
  EXPECT_FALSE(host_->store().FindTrusted(controller_->deviceID(), kRoleController));

  // Trusted controllers are never locked out.
  EXPECT_EQ(connectTrusted(*trusted, host_->deviceID()), "client: Connected securely to studio-host");
  ASSERT_NO_FATAL_FAILURE(disconnect(*trusted));
}

TEST_F(SessionRefusalsConcurrency, ChangedHostCertificate) {
  ASSERT_NO_FATAL_FAILURE(pair(*controller_));
  ASSERT_NO_FATAL_FAILURE(disconnect(*controller_));
  const std::string oldFingerprint = crypto::fingerprintDER(host_->store().Identity().certificate.der);
  ASSERT_NO_FATAL_FAILURE(reissueHostCertificate());
  ASSERT_NO_FATAL_FAILURE(openHost());
  const std::string newFingerprint = crypto::fingerprintDER(host_->store().Identity().certificate.der);
  ASSERT_NE(newFingerprint, oldFingerprint);

  // At the pinned address the TLS handshake itself refuses the new certificate.
  EXPECT_EQ(connectTrusted(*controller_, host_->deviceID()),
            "client: Connection failed: the remote computer certificate changed; remove and pair it again");
  // Elsewhere the stored fingerprint still stops it, after the challenge.
  const std::string elsewhere = "localhost:" + std::to_string(port_);
  // At another name for the same host, the challenge's fingerprint is compared with the stored
  // one. The result is the same with or without a code.
  EXPECT_EQ(connect(*controller_, elsewhere, ""), "client: connection blocked: trusted host identity changed");
  EXPECT_EQ(connect(*controller_, elsewhere, host_->currentCode()),
            "client: connection blocked: trusted host identity changed");
  EXPECT_EQ(host_->log().count("host: Connected"), 0u);

  // A record without a fingerprint accepts whatever certificate the challenge names, then keeps it.
  auto record = controller_->store().FindTrusted(host_->deviceID(), kRoleHost);
  ASSERT_TRUE(record);
  // With the fingerprint cleared, the next connection accepts the certificate that the challenge
  // names and stores its fingerprint.
  record->CertFingerprint.clear();
  ASSERT_FALSE(controller_->store().UpsertTrusted(*record));
  EXPECT_EQ(connectTrusted(*controller_, host_->deviceID()), "client: Connected securely to studio-host");
  EXPECT_EQ(controller_->store().FindTrusted(host_->deviceID(), kRoleHost)->CertFingerprint, newFingerprint);
  ASSERT_NO_FATAL_FAILURE(disconnect(*controller_));
}

// Each case spoils one part of an otherwise honest hello, and the host must refuse it with the
// given text.
TEST_F(SessionRefusalsConcurrency, HandMadeHellos) {
  const Device stranger = newDevice();
  const Device other = newDevice();
  struct Case {
    const char* name;
    std::function<void(WireMessage& hello, const RogueController& r, const Device& self)> tweak;
    bool trustedWithOtherKey;
    const char* refusal;
  };
  const Case cases[] = {
      {"next version", [](WireMessage& h, auto&, auto&) { h.Version = "zvk-remote-test-v2"; }, false,
       "Invalid connection handshake"},
      {"no version", [](WireMessage& h, auto&, auto&) { h.Version.clear(); }, false, "Invalid connection handshake"},
      {"not a hello", [](WireMessage& h, auto&, auto&) { h.Type = "input"; }, false, "Invalid connection handshake"},
      {"device ID in lower case",
       [](WireMessage& h, auto&, auto&) {
         // The host compares IDs exactly, so a lower-cased ID no longer matches the one derived
         // from the key.
         std::transform(h.DeviceID.begin(), h.DeviceID.end(), h.DeviceID.begin(), ::tolower);
       },
       false, "Invalid device identity"},
      {"another device's ID", [&](WireMessage& h, auto&, auto&) { h.DeviceID = other.id; }, false,
       "Invalid device identity"},
      {"short public key", [](WireMessage& h, auto&, auto&) { h.PublicKey = "AAAA"; }, false,
       "Invalid device identity"},
      {"signed by another key",
       [&](WireMessage& h, const RogueController& r, const Device& self) {
         // Signs over the sender's own public key but with another device's private key, so
         // verification against PublicKey fails.
         h.Signature = orEmpty(signTranscript(other.keys.privateKey, kTranscriptRoleClient, r.challenge.Nonce,
                                              r.hostKey, self.keys.publicKey));
       },
       false, "Device signature was rejected"},
      {"signed as the host",
       [](WireMessage& h, const RogueController& r, const Device& self) {
         // The right key but the server role. The role is part of the signed transcript, so the
         // signature does not verify as a client's.
         h.Signature = orEmpty(signTranscript(self.keys.privateKey, kTranscriptRoleServer, r.challenge.Nonce, r.hostKey,
                                              self.keys.publicKey));
       },
       false, "Device signature was rejected"},
      {"no signature", [](WireMessage& h, auto&, auto&) { h.Signature.clear(); }, false,
       "Device signature was rejected"},
      // A correct proof does not help a trusted ID that presents another key.
      {"trusted ID, other key", [](WireMessage&, auto&, auto&) {}, true, "Trusted-device key mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refused hellos never make stranger trusted, so it can be reused. The key-mismatch case needs
    // a fresh ID with a stored record.
    const Device self = c.trustedWithOtherKey ? newDevice() : stranger;
    if (c.trustedWithOtherKey) {
      TrustedDevice record{.ID = self.id,
                           .Name = "old laptop",
                           .Role = std::string(kRoleController),
                           .PublicKey = other.keyText,
                           .LastAddress = "127.0.0.1"};
      // Trusts self.id under another device's key, so the hello's own key no longer matches the
      // record.
      ASSERT_FALSE(host_->store().UpsertTrusted(record));
    }
    const size_t hostLines = host_->log().size();
    auto rogue = RogueController::dial(hostAddress());
    ASSERT_TRUE(rogue) << rogue.error().message();
    EXPECT_EQ(rogue->challenge.Type, "challenge");
    EXPECT_EQ(rogue->challenge.DeviceID, host_->deviceID());
    WireMessage hello = rogue->hello(self, host_->currentCode());
    c.tweak(hello, *rogue, self);
    const WireMessage auth = rogue->answer(hello);

    // A refusal carries its text and nothing else, then the host hangs up.
    EXPECT_EQ(auth.Type, "auth");
    EXPECT_EQ(auth.Error, c.refusal);
    EXPECT_FALSE(auth.OK);
    EXPECT_EQ(auth.Version, "");
    EXPECT_EQ(auth.DeviceID, "");
    EXPECT_EQ(auth.Signature, "");
    EXPECT_EQ(auth.Proof, "");
    WireMessage after;
    Error closed = rogue->receive(after);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(closed.is(ErrorKind::Timeout)) << closed.message();
    // A refused hello adds no host log line.
    EXPECT_EQ(host_->log().size(), hostLines) << host_->log().dump();
  }
  EXPECT_EQ(host_->log().count("host: Connected"), 0u);
}

TEST_F(SessionRefusalsConcurrency, HandMadeHosts) {
  // Given to both the rogue host's proof and Connect, so an untweaked host proves the code the
  // controller sent.
  const std::string code = "123456";
  const Device other = newDevice();
  const RogueHost::Tweak none = [](WireMessage&) {};
  struct Case {
    const char* name;
    RogueHost::Tweak challenge;
    RogueHost::Tweak auth;  // empty: the host never answers the hello
    std::string outcome;
  };
  const Case cases[] = {
      {"next version",
       [](WireMessage& m) { m.Version = "zvk-remote-test-v2"; },
       {},
       "client: Connection failed: invalid host handshake"},
      {"not a challenge",
       [](WireMessage& m) { m.Type = "auth"; },
       {},
       "client: Connection failed: invalid host handshake"},
      {"another device's ID",
       [&](WireMessage& m) { m.DeviceID = other.id; },
       {},
       "client: Connection failed: invalid host identity"},
      {"broken public key",
       [](WireMessage& m) { m.PublicKey = "not base64url!"; },
       {},
       "client: Connection failed: invalid host identity"},
      {"another certificate's fingerprint",
       [](WireMessage& m) { m.CertFingerprint[0] ^= 1; },
       {},
       "client: Connection failed: host certificate fingerprint mismatch"},
      {"damaged signature", none, [](WireMessage& m) { m.Signature[0] = m.Signature[0] == 'A' ? 'B' : 'A'; },
       "client: Connection failed: host signature was rejected"},
      {"no proof of the code", none, [](WireMessage& m) { m.Proof.clear(); },
       "client: Connection failed: host did not prove the pairing code"},
      {"refusal without a text", none,
       [](WireMessage& m) {
         // Resets every field, so OK is false and Error is empty; the controller then shows its
         // default refusal text.
         m = WireMessage();
         m.Type = "auth";
       },
       "client: Connection rejected: access was rejected"},
      {"refusal with a text", none,
       [](WireMessage& m) {
         m = WireMessage();
         m.Type = "auth";
         m.Error = "Go away";
       },
       "client: Connection rejected: Go away"},
      {"accepting answer of another type", none, [](WireMessage& m) { m.Type = "welcome"; },
       "client: Connection rejected: access was rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RogueHost rogue(c.challenge, c.auth, code);
    ASSERT_TRUE(rogue.ok());
    EXPECT_EQ(connect(*controller_, rogue.address(), code), c.outcome);
    // No failing host leaves a trusted record behind.
    EXPECT_FALSE(controller_->store().FindTrusted(rogue.id(), kRoleHost));
  }
  // The honest form of the same host is accepted, so each case failed on its own fault.
  RogueHost honest(none, none, code);
  ASSERT_TRUE(honest.ok());
  EXPECT_EQ(connect(*controller_, honest.address(), code), "client: Connected securely to rogue host");
  // Not waited for; the honest host's thread ends when the controller hangs up or its deadline
  // passes.
  controller_->engine().DisconnectClient();
}

// `openssl s_client` as an outside controller; a child process, hence no TSan.
class SessionExternalClient : public SessionFixture {};

TEST_F(SessionExternalClient, OpenSslClientGetsTheChallenge) {
  // `command -v` exits non-zero when openssl is not on the PATH.
  if (::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
  struct Case {
    std::vector<std::string> options;
    bool challenged;
  };
  const Case cases[] = {
      {{"-tls1_3", "-alpn", std::string(kProtocolLabel)}, true},
      {{"-tls1_3"}, true},  // no ALPN at all passes
      {{"-tls1_2", "-alpn", std::string(kProtocolLabel)}, false},
      {{"-tls1_3", "-alpn", "other"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"openssl", "s_client", "-connect", hostAddress(), "-quiet"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // Labels each case by its TLS option, plus the ALPN value when one is given.
    SCOPED_TRACE(args[5] + (c.options.size() > 1 ? " " + c.options[2] : ""));
    // Standard input stays open so the client keeps the connection.
    auto client = wt::ChildProcess::start(args, {.mergeStderr = false});
    ASSERT_TRUE(client) << client.error().message();

    if (!c.challenged) {
      // A refused client reads nothing and exits non-zero.
      EXPECT_EQ((*client)->readToEnd(wt::kEventWait), "");
      auto code = (*client)->waitExit(wt::kEventWait);
      ASSERT_TRUE(code);
      EXPECT_NE(*code, 0);
      continue;
    }
    // Reads the fixed-size header first, then decodes the payload length and checks it before
    // waiting for the whole frame.
    const std::string& head = (*client)->readAtLeast(kFrameHeaderSize, wt::kEventWait);
    ASSERT_GE(head.size(), kFrameHeaderSize);
    std::array<uint8_t, kFrameHeaderSize> header;
    std::copy_n(head.begin(), kFrameHeaderSize, header.begin());
    const uint32_t length = decodeFrameHeader(header);
    ASSERT_TRUE(wirePayloadLengthOk(length));
    // The header plus exactly one payload: the challenge is the only frame sent before a hello.
    const std::string& frame = (*client)->readAtLeast(kFrameHeaderSize + length, wt::kEventWait);
    ASSERT_EQ(frame.size(), kFrameHeaderSize + length);
    auto payload = std::make_shared<const std::vector<uint8_t>>(frame.begin() + kFrameHeaderSize, frame.end());
    // The payload is text with a lower-case "type" key, checked before full decoding.
    EXPECT_NE(frame.find("\"type\":\"challenge\""), std::string::npos) << frame.substr(kFrameHeaderSize);
    WireMessage challenge;
    ASSERT_FALSE(decodeWirePayload(payload, challenge));
    EXPECT_EQ(challenge.Version, kProtocolLabel);
    EXPECT_EQ(challenge.DeviceID, host_->deviceID());
    EXPECT_EQ(challenge.CertFingerprint, crypto::fingerprintDER(host_->store().Identity().certificate.der));
    // The nonce's text length as fixed by the protocol.
    EXPECT_EQ(challenge.Nonce.size(), 43u);
    (*client)->terminate(5s);
  }
  EXPECT_EQ(host_->log().count("host: Connected"), 0u);
}

TEST(SessionNames, BoundedNameAndRemoteHost) {
  std::string hundred(100, 'a');
  std::string accents;
  for (int i = 0; i < 70; ++i) accents += "\xC3\xA9";  // é
  struct NameCase {
    std::string in, out;
  };
  // Names are trimmed. An empty or whitespace-only name becomes "Trusted Computer", and longer
  // names are cut to 64 code points: 70 two-byte é characters keep 64, which is 128 bytes.
  const NameCase names[] = {
      {"  Studio Mac \n", "Studio Mac"}, {"", "Trusted Computer"},          {" \t\r\n", "Trusted Computer"},
      {hundred, std::string(64, 'a')},   {accents, accents.substr(0, 128)},  // 64 code points, not bytes
  };
  for (const auto& c : names) EXPECT_EQ(boundedName(c.in), c.out) << c.in;

  // remoteHost drops the port and the brackets but keeps an IPv6 zone. A value with no port comes
  // back unchanged, and empty stays empty.
  const NameCase hosts[] = {
      {"", ""},
      {"127.0.0.1:50000", "127.0.0.1"},
      {"[::1]:50000", "::1"},
      {"[fe80::1%eth0]:7", "fe80::1%eth0"},
      {"relay-tunnel", "relay-tunnel"},
  };
  for (const auto& c : hosts) EXPECT_EQ(remoteHost(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace wendlo::engine
