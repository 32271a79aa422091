#pragma once
// The full-screen scene of the streaming benchmarks: prepared pictures that a task shows
// one after another faster than the host captures, and the frame rate the controller
// receives. Header only: each benchmark is one program.

// clang-format off
// Xlib's macros (None, Bool, Status) clash with later headers when Xlib comes first.
#include <benchmark/benchmark.h>
#include <X11/Xlib.h>
#undef Status
#undef Bool
#undef None
// clang-format on

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/view/stream_stats.hpp"

namespace wendlo::bench {

inline constexpr int kSceneCount = 6;
inline constexpr std::chrono::milliseconds kPaintPeriod{8};  // faster than the host captures

// Full-screen scenes prepared on the server, so that showing one is a cheap server-side copy.
class Painter {
 public:
  Painter(const std::string& display, int width, int height)
      : width_(width), height_(height), d_(XOpenDisplay(display.c_str())) {
    if (d_ == nullptr) return;
    Window root = DefaultRootWindow(d_);
    gc_ = XCreateGC(d_, root, 0, nullptr);
    const int depth = DefaultDepth(d_, DefaultScreen(d_));
    for (int i = 0; i < kSceneCount; ++i) {
      Pixmap p = XCreatePixmap(d_, root, width_, height_, static_cast<unsigned>(depth));
      // Gradients with a moving texture: every tile differs from one scene to the next.
      for (int y = 0; y < height_; y += 8) {
        for (int x = 0; x < width_; x += 64) {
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
    XCopyArea(d_, scenes_[static_cast<size_t>(scene % kSceneCount)], DefaultRootWindow(d_), gc_, 0, 0, width_, height_,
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
  const int width_;
  const int height_;
  Display* d_;
  GC gc_{};
  std::vector<Pixmap> scenes_;
  std::atomic<bool> changing_{false};
  std::thread changer_;
};

// Screens' worth of pixels the controller received so far: full frames plus tile area.
inline double screensReceived(int width, int height) {
  const engine::ScreenStats s = engine::readScreenStats();
  return static_cast<double>(s.fullFrames) + static_cast<double>(s.tileArea) / (double{1} * width * height);
}

// Screens per second received over `run` (while the painter keeps changing the screen).
inline double framesPerSecond(std::chrono::milliseconds run, int width, int height) {
  const double before = screensReceived(width, height);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(run);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return (screensReceived(width, height) - before) / seconds;
}

}  // namespace wendlo::bench
