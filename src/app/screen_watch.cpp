#include "app/screen_watch.hpp"

#include <chrono>
#include <cstdio>
#include <utility>

#include "core/guarded.hpp"
#include "engine/view/stream_stats.hpp"

namespace wendlo::app {
namespace {

constexpr std::chrono::seconds kStatsInterval{1};

}  // namespace

std::string statsLine(int64_t frames, int64_t tiles, int64_t bytes, double fps) {
  char line[160];
  std::snprintf(line, sizeof line, "stats: frames %lld tiles %lld bytes %lld fps %.1f", static_cast<long long>(frames),
                static_cast<long long>(tiles), static_cast<long long>(bytes), fps);
  return line;
}

ScreenWatch::ScreenWatch(std::function<void(const std::string&)> print, bool stats) : print_(std::move(print)) {
  if (stats) stats_ = std::thread([this] { printStats(); });
}

ScreenWatch::~ScreenWatch() { stop(); }

void ScreenWatch::onFrame(std::shared_ptr<const engine::RemoteFrame> frame) {
  std::lock_guard lock(mu_);
  latest_ = std::move(frame);
  ++frames_;
}

std::shared_ptr<const engine::RemoteFrame> ScreenWatch::latest() const {
  std::lock_guard lock(mu_);
  return latest_;
}

void ScreenWatch::stop() {
  stopped_.close();
  if (stats_.joinable()) stats_.join();
}

void ScreenWatch::printStats() {
  using Clock = std::chrono::steady_clock;
  auto last = Clock::now();
  int64_t lastFrames = 0;
  while (!stopped_.waitFor(kStatsInterval)) {
    int64_t frames;
    {
      std::lock_guard lock(mu_);
      frames = frames_;
    }
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - last).count();
    const engine::ScreenStats received = engine::readScreenStats();
    const double fps = seconds > 0 ? static_cast<double>(frames - lastFrames) / seconds : 0.0;
    // Standard output may be gone; the session goes on regardless.
    (void)guarded("", [&] { print_(statsLine(frames, received.tiles, received.bytes, fps)); });
    last = now;
    lastFrames = frames;
  }
}

}  // namespace wendlo::app
