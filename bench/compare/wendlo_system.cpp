#include "compare/wendlo_system.hpp"

#include "compare/picture_compare.hpp"
#include "compare/scenes.hpp"
#include "engine/input/input_event.hpp"
#include "engine/view/stream_stats.hpp"

namespace wendlo::bench {
namespace {

// Above JPEG noise on a flat area, below a glyph or a window edge (as bench/input_latency).
constexpr int kChannelStep = 48;
constexpr int kChangedPixels = 4;

// A screen pixel in the input's 10000 × 10000 space, rounded up so that the host's
// scaling back lands on the same pixel.
int64_t toInputSpace(int pixel, int size) { return (int64_t{pixel} * engine::kInputSpace + size - 1) / size; }

}  // namespace

Result<std::unique_ptr<WendloSystem>> WendloSystem::start(const std::string& display,
                                                          const std::vector<std::string>& hostPrefix,
                                                          const std::string& hostAddress) {
  std::unique_ptr<WendloSystem> s(new WendloSystem());
  WendloSystem* self = s.get();
  {
    // Counting starts from what the process has received so far (an earlier run's included).
    const engine::ScreenStats stats = engine::readScreenStats();
    s->fullFramesSeen_ = stats.fullFrames;
    s->tileAreaSeen_ = stats.tileArea;
  }
  auto session = testing::HostedSession::start(display, [self](const engine::RemoteFrame& f) { self->onFrame(f); },
                                               {.commandPrefix = hostPrefix, .hostAddress = hostAddress});
  if (!session) return session.error();
  s->session_ = std::move(*session);
  return s;
}

WendloSystem::~WendloSystem() { session_.reset(); }

void WendloSystem::onFrame(const engine::RemoteFrame& frame) {
  const auto now = Clock::now();
  const engine::ScreenStats stats = engine::readScreenStats();
  {
    std::lock_guard lock(mu_);
    ++updates_;
    const double pixels = static_cast<double>(frame.Width) * static_cast<double>(frame.Height);
    screens_ += static_cast<double>(stats.fullFrames - fullFramesSeen_);
    if (pixels > 0) screens_ += static_cast<double>(stats.tileArea - tileAreaSeen_) / pixels;
    fullFramesSeen_ = stats.fullFrames;
    tileAreaSeen_ = stats.tileArea;
    lastArrival_ = now;
  }
  for (const auto& probe : latency_.openProbes()) {
    if (areaChanged(probe->baseline, sampleArea(frame, probe->area, kScreenWidth, kScreenHeight), kChannelStep,
                    kChangedPixels)) {
      latency_.arrived(probe->id, now);
    }
  }
}

Error WendloSystem::key(const KeyStroke& key, bool down) {
  return session_->controller().SendInput({.Kind = "key", .Down = down, .Key = key.virtualKey});
}

Error WendloSystem::pointer(int x, int y, bool buttonDown) {
  const int64_t ix = toInputSpace(x, kScreenWidth);
  const int64_t iy = toInputSpace(y, kScreenHeight);
  if (buttonDown == buttonDown_) return session_->controller().SendInput({.Kind = "move", .X = ix, .Y = iy});
  buttonDown_ = buttonDown;
  return session_->controller().SendInput({.Kind = "button", .X = ix, .Y = iy, .Button = 1, .Down = buttonDown});
}

void WendloSystem::expectChange(const Area& area) {
  LatencyProbe probe{.area = area, .sent = Clock::now()};
  if (auto frame = session_->lastFrame()) probe.baseline = sampleArea(*frame, area, kScreenWidth, kScreenHeight);
  latency_.open(std::move(probe));
}

Received WendloSystem::received() const {
  std::lock_guard lock(mu_);
  return {updates_, screens_};
}

Clock::time_point WendloSystem::lastArrival() const {
  std::lock_guard lock(mu_);
  return lastArrival_;
}

pid_t WendloSystem::hostPid() const { return session_->host().pid(); }

int WendloSystem::hostPort() const { return session_->port(); }

Error WendloSystem::failure() const {
  testing::ChildProcess& host = session_->host();
  if (host.waitExit(std::chrono::milliseconds(0))) {
    host.readToEnd(std::chrono::milliseconds(200));
    const std::string& out = host.output();
    return Error("wendlo-cli host ended: " + out.substr(out.size() > 600 ? out.size() - 600 : 0));
  }
  if (session_->controller().ActiveRemote().id.empty()) {
    std::string said;
    for (const std::string& line : session_->statusLog()) said += (said.empty() ? "" : " / ") + line;
    host.readToEnd(std::chrono::milliseconds(200));
    return Error("the controller lost its session (" + said + "); the host said: " + host.output());
  }
  return {};
}

std::optional<double> WendloSystem::pictureQuality(const uint32_t* screen, int width, int height) const {
  auto frame = session_->lastFrame();
  if (!frame) return std::nullopt;
  return bench::pictureQuality(*frame, screen, width, height);
}

}  // namespace wendlo::bench
