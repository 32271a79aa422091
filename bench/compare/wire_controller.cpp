#include "compare/wire_controller.hpp"

#include "crypto/identity.hpp"
#include "crypto/keys.hpp"
#include "engine/pairing/pairing.hpp"
#include "engine/session/protocol.hpp"

namespace wendlo::bench {
namespace {

constexpr std::chrono::seconds kHandshakeLimit{20};

// The screens' worth of pixels a payload repaints.
double screensOf(const engine::WireMessage& m) {
  if (m.Type == "frame") return 1;
  auto parsed = engine::parseBinaryTiles(m.Frame);
  if (!parsed || parsed->width < 1 || parsed->height < 1) return 0;
  double area = 0;
  for (const engine::encodedTile& t : parsed->tiles) area += static_cast<double>(t.w) * static_cast<double>(t.h);
  return area / (static_cast<double>(parsed->width) * static_cast<double>(parsed->height));
}

}  // namespace

Result<std::unique_ptr<WireController>> WireController::connect(const std::string& address, const std::string& code) {
  auto keys = crypto::generateKeyPair();
  if (!keys) return keys.error();
  auto dialled = net::dialTls(address, net::TlsClientConfig{});
  if (!dialled) return dialled.error();
  std::unique_ptr<WireController> c(new WireController());
  c->conn_ = std::move(*dialled);
  c->session_ = engine::newFramedConn(c->conn_);
  auto receive = [&](engine::WireMessage& m) {
    c->conn_->setReadDeadline(net::Clock::now() + kHandshakeLimit);
    Error e = c->session_->receive(m);
    c->conn_->setReadDeadline({});
    return e;
  };

  engine::WireMessage challenge;
  if (Error e = receive(challenge)) return e;
  auto hostKey = crypto::decodePublicKey(challenge.PublicKey);
  if (challenge.Type != "challenge" || !hostKey) return Error("invalid host handshake");
  engine::WireMessage hello;
  hello.Type = "hello";
  hello.Version = engine::kProtocolLabel;
  hello.DeviceID = crypto::deviceIDFromPublicKey(keys->publicKey);
  hello.DeviceName = "bench";
  hello.PublicKey = crypto::publicKeyText(keys->publicKey);
  auto signature = engine::signTranscript(keys->privateKey, engine::kTranscriptRoleClient, challenge.Nonce, *hostKey,
                                          keys->publicKey);
  if (!signature) return signature.error();
  hello.Signature = *signature;
  hello.Proof = engine::pairingProof(code, engine::kTranscriptRoleClient, challenge.Nonce, *hostKey, keys->publicKey);
  if (Error e = c->session_->send(hello)) return e;
  engine::WireMessage auth;
  if (Error e = receive(auth)) return e;
  if (auth.Type != "auth" || !auth.OK) return Error("the host refused the controller: " + auth.Error);
  if (!engine::verifyTranscript(*hostKey, auth.Signature, engine::kTranscriptRoleServer, challenge.Nonce, *hostKey,
                                keys->publicKey)) {
    return Error("host signature was rejected");
  }
  c->reader_ = std::thread([self = c.get()] { self->readLoop(); });
  return c;
}

WireController::~WireController() {
  if (session_) session_->fail(errClosed());
  if (reader_.joinable()) reader_.join();
}

void WireController::readLoop() {
  for (;;) {
    engine::WireMessage m;
    Error e = session_->receive(m);
    const auto at = Clock::now();
    if (e) {
      std::lock_guard lock(mu_);
      failure_ = e;
      return;
    }
    if (m.Type != "frame" && m.Type != "tiles") continue;
    const double screens = screensOf(m);
    std::lock_guard lock(mu_);
    screens_ += screens;
    arrivals_.push_back({at, std::move(m)});
  }
}

Received WireController::received() const {
  std::lock_guard lock(mu_);
  return {static_cast<int64_t>(arrivals_.size()), screens_};
}

Clock::time_point WireController::lastArrival() const {
  std::lock_guard lock(mu_);
  return arrivals_.empty() ? Clock::time_point{} : arrivals_.back().at;
}

std::vector<ScreenArrival> WireController::arrivals() const {
  std::lock_guard lock(mu_);
  return arrivals_;
}

Error WireController::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

void replayArrivals(const std::vector<ScreenArrival>& arrivals,
                    const std::function<void(size_t index, const engine::remoteCanvas::FramePtr& picture)>& visit) {
  engine::remoteCanvas canvas;
  engine::remoteCanvas::FramePtr picture;
  for (size_t i = 0; i < arrivals.size(); ++i) {
    auto applied = canvas.applyMessage(arrivals[i].message);
    if (applied && *applied) picture = *applied;
    visit(i, picture);
  }
}

}  // namespace wendlo::bench
