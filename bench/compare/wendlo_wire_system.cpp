#include "compare/wendlo_wire_system.hpp"

#include <thread>

#include "compare/picture_compare.hpp"
#include "compare/scenes.hpp"
#include "net/address.hpp"
#include "support/hosted_session.hpp"

namespace wendlo::bench {
namespace {

// As for the decoding controller: above JPEG noise on a flat area, below a glyph or a window edge.
constexpr int kChannelStep = 48;
constexpr int kChangedPixels = 4;

}  // namespace

Result<std::unique_ptr<WendloWireSystem>> WendloWireSystem::start(const std::string& display,
                                                                  const std::vector<std::string>& hostPrefix,
                                                                  const std::string& hostAddress) {
  std::unique_ptr<WendloWireSystem> s(new WendloWireSystem());
  auto host = testing::startHostProcess(display, s->root_.path(), {.commandPrefix = hostPrefix});
  if (!host) return host.error();
  s->host_ = std::move(host->process);
  s->port_ = host->port;
  auto controller = WireController::connect(net::joinHostPort(hostAddress, std::to_string(s->port_)), host->code);
  if (!controller) return Error("wire controller: " + controller.error().message());
  s->controller_ = std::move(*controller);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (s->received().updates == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (s->received().updates == 0) return Error("no picture arrived");
  return s;
}

WendloWireSystem::~WendloWireSystem() {
  controller_.reset();
  if (host_) host_->terminate(std::chrono::seconds(10));
}

Result<LatencySummary> WendloWireSystem::causedLatency(const std::vector<Cause>& causes) const {
  const std::vector<ScreenArrival> arrivals = controller_->arrivals();
  struct Open {
    const Cause* cause;
    std::vector<uint32_t> baseline;
  };
  std::vector<Open> open;
  std::vector<double> millis;
  size_t nextCause = 0;                  // causes are in time order
  engine::remoteCanvas::FramePtr shown;  // the picture before the arrival being applied
  replayArrivals(arrivals, [&](size_t i, const engine::remoteCanvas::FramePtr& picture) {
    // Causes before this arrival compare against the picture as it stood then.
    while (nextCause < causes.size() && causes[nextCause].at < arrivals[i].at) {
      const Cause& c = causes[nextCause++];
      open.push_back({&c, shown ? sampleArea(*shown, c.area, kScreenWidth, kScreenHeight) : std::vector<uint32_t>{}});
    }
    shown = picture;
    if (!picture) return;
    std::erase_if(open, [&](const Open& o) {
      if (!areaChanged(o.baseline, sampleArea(*picture, o.cause->area, kScreenWidth, kScreenHeight), kChannelStep,
                       kChangedPixels)) {
        return false;
      }
      millis.push_back(std::chrono::duration<double, std::milli>(arrivals[i].at - o.cause->at).count());
      return true;
    });
  });
  const int missed = static_cast<int>(open.size() + (causes.size() - nextCause));
  return summarizeLatency(std::move(millis), missed);
}

Error WendloWireSystem::failure() const {
  if (host_->waitExit(std::chrono::milliseconds(0))) {
    host_->readToEnd(std::chrono::milliseconds(200));
    const std::string& out = host_->output();
    return Error("wendlo-cli host ended: " + out.substr(out.size() > 600 ? out.size() - 600 : 0));
  }
  if (Error e = controller_->failure()) return Error("the controller lost its session: " + e.message());
  return {};
}

std::optional<double> WendloWireSystem::pictureQuality(const uint32_t* screen, int width, int height) const {
  engine::remoteCanvas::FramePtr last;
  replayArrivals(controller_->arrivals(), [&](size_t, const engine::remoteCanvas::FramePtr& p) { last = p; });
  if (!last) return std::nullopt;
  return bench::pictureQuality(*last, screen, width, height);
}

}  // namespace wendlo::bench
