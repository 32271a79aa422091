// Live streaming between two processes on loopback: wendlo-cli host on a private 1920 × 1080
// Xvfb, and a controller engine in this process counting what arrives.
//   - frames per second while the whole screen changes all the time (median of several
//     two-second runs; a frame is one screen's worth of pixels received);
//   - latency of a one-tile change, from drawing it to the controller's picture showing it.

// clang-format off
// Xlib's macros (None, Bool, Status) clash with later headers when Xlib comes first.
#include <benchmark/benchmark.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef Bool
#undef None
// clang-format on

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "engine/view/stream_stats.hpp"
#include "support/hosted_session.hpp"
#include "support/xvfb.hpp"

namespace wendlo {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kSceneCount = 6;
constexpr std::chrono::milliseconds kPaintPeriod{8};  // faster than the host captures

// Full-screen scenes prepared on the server, so that showing one is a cheap server-side copy.
class Painter {
 public:
  explicit Painter(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (d_ == nullptr) return;
    Window root = DefaultRootWindow(d_);
    gc_ = XCreateGC(d_, root, 0, nullptr);
    const int depth = DefaultDepth(d_, DefaultScreen(d_));
    for (int i = 0; i < kSceneCount; ++i) {
      Pixmap p = XCreatePixmap(d_, root, kWidth, kHeight, static_cast<unsigned>(depth));
      // Gradients with a moving texture: every tile differs from one scene to the next.
      for (int y = 0; y < kHeight; y += 8) {
        for (int x = 0; x < kWidth; x += 64) {
          const unsigned long r = static_cast<unsigned long>((x / 8 + i * 37) & 0xff);
          const unsigned long g = static_cast<unsigned long>((y / 5 + i * 23) & 0xff);
          const unsigned long b = static_cast<unsigned long>(((x + y) / 16 * (i + 3)) & 0xff);
          XSetForeground(d_, gc_, (r << 16) | (g << 8) | b);
          XFillRectangle(d_, p, gc_, x, y, 64, 8);
        }
      }
      scenes_.push_back(p);
    }
    XSync(d_, False);
  }
  ~Painter() {
    stopChanging();
    if (d_ == nullptr) return;
    for (Pixmap p : scenes_) XFreePixmap(d_, p);
    XFreeGC(d_, gc_);
    XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

  void show(int scene) {
    XCopyArea(d_, scenes_[static_cast<size_t>(scene % kSceneCount)], DefaultRootWindow(d_), gc_, 0, 0, kWidth, kHeight,
              0, 0);
    XSync(d_, False);
  }

  void fill(int x, int y, int w, int h, unsigned long rgb) {
    XSetForeground(d_, gc_, rgb);
    XFillRectangle(d_, DefaultRootWindow(d_), gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSync(d_, False);
  }

  // A task that keeps showing the next scene until stopChanging.
  void startChanging() {
    changing_ = true;
    changer_ = std::thread([this] {
      for (int i = 0; changing_; ++i) {
        show(i);
        std::this_thread::sleep_for(kPaintPeriod);
      }
    });
  }
  void stopChanging() {
    changing_ = false;
    if (changer_.joinable()) changer_.join();
  }

 private:
  Display* d_;
  GC gc_{};
  std::vector<Pixmap> scenes_;
  std::atomic<bool> changing_{false};
  std::thread changer_;
};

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
    painter = std::make_unique<Painter>(xvfb->display());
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

// Screens' worth of pixels received so far: full frames plus tile area.
double screensReceived() {
  const engine::ScreenStats s = engine::readScreenStats();
  return static_cast<double>(s.fullFrames) + static_cast<double>(s.tileArea) / (double{kWidth} * kHeight);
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
      const double screens = screensReceived();
      const int64_t bytes = engine::readScreenStats().bytes;
      const auto start = Clock::now();
      std::this_thread::sleep_for(kRun);
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      fps.push_back((screensReceived() - screens) / seconds);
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
