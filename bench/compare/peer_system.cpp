#include "compare/peer_system.hpp"

#include <algorithm>
#include <thread>

#include "compare/peer_server.hpp"
#include "compare/scenes.hpp"
#include "support/engine_harness.hpp"

namespace wendlo::bench {

Result<std::unique_ptr<PeerSystem>> PeerSystem::start(const std::string& display,
                                                      const std::vector<std::string>& hostPrefix,
                                                      const std::string& hostAddress, const RfbOptions& options) {
  std::unique_ptr<PeerSystem> s(new PeerSystem());
  auto port = testing::freePort();
  if (!port) return port.error();
  s->port_ = *port;
  auto server = startPeerServer(display, *port, hostPrefix, hostAddress);
  if (!server) return server.error();
  s->server_ = std::move(*server);
  PeerSystem* self = s.get();
  auto client = RfbClient::connect(hostAddress, *port, options, [self](const RfbUpdate& u) { self->onUpdate(u); });
  if (!client) return Error("RFB client: " + client.error().message());
  s->client_ = std::move(*client);
  // The first, whole-screen update before anything is measured.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (s->received().updates == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (s->received().updates == 0) return Error("no picture arrived from the peer");
  return s;
}

PeerSystem::~PeerSystem() {
  client_.reset();
  if (server_) server_->terminate(std::chrono::seconds(10));
}

void PeerSystem::onUpdate(const RfbUpdate& update) {
  const double screen = double{kScreenWidth} * kScreenHeight;
  double area = 0;
  for (const RfbRect& r : update.rects) area += double{1} * r.w * r.h;
  {
    std::lock_guard lock(mu_);
    ++updates_;
    screens_ += area / screen;
    lastArrival_ = update.arrived;
    arrivals_.push_back(update);
  }
  // The first update after the input whose rectangles reach the expected area carries it.
  for (const auto& probe : latency_.openProbes()) {
    if (update.arrived <= probe->sent) continue;
    for (const RfbRect& r : update.rects) {
      if (probe->area.intersects(Area{r.x, r.y, r.w, r.h})) {
        latency_.arrived(probe->id, update.arrived);
        break;
      }
    }
  }
}

Result<LatencySummary> PeerSystem::causedLatency(const std::vector<Cause>& causes) const {
  std::lock_guard lock(mu_);
  std::vector<double> millis;
  int missed = 0;
  for (const Cause& cause : causes) {
    auto carrier = std::find_if(arrivals_.begin(), arrivals_.end(), [&](const RfbUpdate& u) {
      return u.arrived > cause.at && std::any_of(u.rects.begin(), u.rects.end(), [&](const RfbRect& r) {
               return cause.area.intersects(Area{r.x, r.y, r.w, r.h});
             });
    });
    if (carrier == arrivals_.end()) {
      ++missed;
      continue;
    }
    millis.push_back(std::chrono::duration<double, std::milli>(carrier->arrived - cause.at).count());
  }
  return summarizeLatency(std::move(millis), missed);
}

Error PeerSystem::key(const KeyStroke& key, bool down) { return client_->sendKey(key.keysym, down); }

Error PeerSystem::pointer(int x, int y, bool buttonDown) {
  return client_->sendPointer(x, y, buttonDown ? uint8_t{1} : uint8_t{0});
}

void PeerSystem::expectChange(const Area& area) { latency_.open({.area = area, .sent = Clock::now()}); }

Received PeerSystem::received() const {
  std::lock_guard lock(mu_);
  return {updates_, screens_};
}

Clock::time_point PeerSystem::lastArrival() const {
  std::lock_guard lock(mu_);
  return lastArrival_;
}

Error PeerSystem::failure() const { return client_->failure(); }

}  // namespace wendlo::bench
