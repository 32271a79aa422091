// Live streaming between two processes on loopback: wendlo-cli host on a private 1920 × 1080
// Xvfb, and a controller engine in this process counting what arrives.
//   - frames per second while the whole screen changes all the time (median of several
//     two-second runs; a frame is one screen's worth of pixels received);
//   - latency of a one-tile change, from drawing it to the controller's picture showing it.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "engine/stream/screen_painter.hpp"
#include "support/hosted_session.hpp"
#include "support/xvfb.hpp"

namespace wendlo {
namespace {

using Clock = std::chrono::steady_clock;
using bench::Painter;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Waits, in the controller's Frame callback, for one pixel to take a colour.
class PixelWatch {
 public:
  void expect(int64_t x, int64_t y, uint32_t rgb) {
    std::lock_guard lock(mu_);
    x_ = x;
    y_ = y;
    rgb_ = rgb;
    seen_ = false;
  }
  void onFrame(const engine::RemoteFrame& f) {
    {
      std::lock_guard lock(mu_);
      if (x_ < 0 || x_ >= f.Width || y_ < 0 || y_ >= f.Height) return;
      const uint8_t* p = f.BGRA.data() + 4 * (y_ * f.Width + x_);
      auto near = [](int a, int b) { return std::abs(a - b) <= 24; };
      if (!near(p[2], static_cast<int>(rgb_ >> 16)) || !near(p[1], static_cast<int>((rgb_ >> 8) & 0xff)) ||
          !near(p[0], static_cast<int>(rgb_ & 0xff))) {
        return;
      }
      seen_ = true;
    }
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return seen_; });
  }

 private:
  std::mutex mu_;  // guards the expectation and seen_
  std::condition_variable cv_;
  int64_t x_ = -1;
  int64_t y_ = -1;
  uint32_t rgb_ = 0;
  bool seen_ = false;
};

// One Xvfb, one host process and one connected controller for the whole run.
struct Session {
  std::unique_ptr<testing::Xvfb> xvfb;
  std::unique_ptr<Painter> painter;
  PixelWatch watch;
  std::unique_ptr<testing::HostedSession> hosted;
  std::string error;

  Session() {
    auto x = testing::Xvfb::start(kWidth, kHeight);
    if (!x) {
      error = "Xvfb: " + x.error().message();
      return;
    }
    xvfb = std::move(*x);
    painter = std::make_unique<Painter>(xvfb->display(), kWidth, kHeight);
    if (!painter->ok()) {
      error = "cannot draw on the X server";
      return;
    }
    painter->show(0);
    auto started =
        testing::HostedSession::start(xvfb->display(), [this](const engine::RemoteFrame& f) { watch.onFrame(f); });
    if (!started) {
      error = started.error().message();
      return;
    }
    hosted = std::move(*started);
  }

  ~Session() {
    if (painter) painter->stopChanging();
    hosted.reset();
  }
};

Session& session() {
  static Session s;
  return s;
}

void BM_FullScreenChangeFramesPerSecond1080p(benchmark::State& state) {
  Session& s = session();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  constexpr int kRuns = 5;
  constexpr auto kRun = std::chrono::seconds(2);
  std::vector<double> fps;
  double bytesPerSecond = 0;
  for (auto _ : state) {
    s.painter->startChanging();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the adaptation settles
    for (int run = 0; run < kRuns; ++run) {
      const double screens = bench::screensReceived(kWidth, kHeight);
      const int64_t bytes = engine::readScreenStats().bytes;
      const auto start = Clock::now();
      std::this_thread::sleep_for(kRun);
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      fps.push_back((bench::screensReceived(kWidth, kHeight) - screens) / seconds);
      bytesPerSecond += static_cast<double>(engine::readScreenStats().bytes - bytes) / seconds / kRuns;
    }
    s.painter->stopChanging();
  }
  std::sort(fps.begin(), fps.end());
  state.counters["fps_median"] = fps[fps.size() / 2];
  state.counters["fps_min"] = fps.front();
  state.counters["fps_max"] = fps.back();
  state.counters["MB_per_s"] = bytesPerSecond / 1e6;
  std::printf("full-screen change, 1920x1080: median %.1f frames/s (runs:", fps[fps.size() / 2]);
  for (double f : fps) std::printf(" %.1f", f);
  std::printf("), %.1f MB/s\n", bytesPerSecond / 1e6);
}
BENCHMARK(BM_FullScreenChangeFramesPerSecond1080p)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_OneTileChangeLatency(benchmark::State& state) {
  Session& s = session();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  constexpr int kSamples = 40;
  const uint32_t colours[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00, 0x00ffff, 0xff00ff};
  std::vector<double> millis;
  int missed = 0;
  for (auto _ : state) {
    s.painter->show(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the screen is idle again
    for (int i = 0; i < kSamples; ++i) {
      const uint32_t rgb = colours[i % std::size(colours)];
      // One whole grid tile, away from the pointer's corner.
      const int x = 128 * (3 + i % 8);
      const int y = 128 * 4;
      s.watch.expect(x + 64, y + 64, rgb);
      const auto start = Clock::now();
      s.painter->fill(x, y, 128, 128, rgb);
      if (!s.watch.wait(std::chrono::seconds(5))) {
        ++missed;
        continue;
      }
      millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      // Spread the changes over the frame period.
      std::this_thread::sleep_for(std::chrono::milliseconds(7 + i % 11));
    }
  }
  if (millis.empty()) return state.SkipWithError("no change arrived");
  std::sort(millis.begin(), millis.end());
  state.counters["latency_median_ms"] = millis[millis.size() / 2];
  state.counters["latency_p90_ms"] = millis[millis.size() * 9 / 10];
  state.counters["missed"] = missed;
  std::printf("one-tile change to controller picture: median %.1f ms, p90 %.1f ms, max %.1f ms, missed %d\n",
              millis[millis.size() / 2], millis[millis.size() * 9 / 10], millis.back(), missed);
}
BENCHMARK(BM_OneTileChangeLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace wendlo

BENCHMARK_MAIN();
