#pragma once
// The typing scene of the latency benchmarks: a private Xvfb with an xterm running cat
// that has keyboard focus, a watch on the terminal's part of the controller's picture,
// and the loop that times key presses until their echo shows there. Header only: each
// benchmark is one program.

// clang-format off
// Xlib's macros (None, Bool, Status) clash with later headers when Xlib comes first.
#include <benchmark/benchmark.h>
#include <X11/Xlib.h>
#undef Status
#undef Bool
#undef None
// clang-format on

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "engine/input/input_event.hpp"
#include "support/child_process.hpp"
#include "support/xvfb.hpp"

namespace wendlo::bench {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
inline constexpr milliseconds kQuiet{150};         // no change this long: the picture has settled
inline constexpr milliseconds kSettleLimit{3000};  // give up waiting for quiet after this
inline constexpr milliseconds kEchoLimit{5000};    // a press whose echo never shows counts as missed
inline constexpr int kChannelStep = 48;            // above JPEG noise, below black-on-white glyphs
inline constexpr int kChangedPixels = 4;

struct Area {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
};

// The largest mapped top-level window once one appears, and keyboard focus given to it.
inline std::optional<Area> findAndFocusTerminal(const std::string& display, milliseconds limit) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return std::nullopt;
  std::optional<Area> found;
  const auto deadline = Clock::now() + limit;
  while (!found && Clock::now() < deadline) {
    Window root = DefaultRootWindow(d);
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    Window best = 0;
    if (XQueryTree(d, root, &root, &parent, &children, &count) != 0) {
      for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(d, children[i], &a) == 0 || a.map_state != IsViewable) continue;
        if (a.width < 100 || a.height < 100) continue;
        if (!found || a.width * a.height > found->w * found->h) {
          found = Area{a.x, a.y, a.width, a.height};
          best = children[i];
        }
      }
      if (children != nullptr) XFree(children);
    }
    if (found) {
      // No window manager: focus would otherwise follow the pointer.
      XSetInputFocus(d, best, RevertToPointerRoot, CurrentTime);
      XSync(d, False);
    } else {
      std::this_thread::sleep_for(milliseconds(50));
    }
  }
  XCloseDisplay(d);
  return found;
}

// Follows, in the controller's Frame callback, the terminal's part of the picture: when it
// last changed, and when it first differed from the snapshot taken by arm().
class AreaWatch {
 public:
  void setArea(Area a) {
    std::lock_guard lock(mu_);
    area_ = a;
  }
  void onFrame(const engine::RemoteFrame& f) {
    const auto now = Clock::now();
    {
      std::lock_guard lock(mu_);
      if (area_.w == 0 || area_.x + area_.w > f.Width || area_.y + area_.h > f.Height) return;
      current_.resize(static_cast<size_t>(area_.w) * area_.h * 4);
      for (int row = 0; row < area_.h; ++row) {
        const uint8_t* src = f.BGRA.data() + f.stride() * (area_.y + row) + 4 * area_.x;
        std::copy(src, src + 4 * area_.w, current_.begin() + static_cast<ptrdiff_t>(row) * area_.w * 4);
      }
      if (latest_.empty() || differs(latest_, current_)) lastChange_ = now;
      latest_.swap(current_);
      if (armed_ && differs(baseline_, latest_)) {
        armed_ = false;
        seenAt_ = now;
      }
    }
    cv_.notify_all();
  }
  // Waits until the area has not changed for kQuiet.
  bool settle() {
    const auto deadline = Clock::now() + kSettleLimit;
    std::unique_lock lock(mu_);
    while (Clock::now() < deadline) {
      if (!latest_.empty() && Clock::now() - lastChange_ >= kQuiet) return true;
      cv_.wait_for(lock, milliseconds(10));
    }
    return false;
  }
  void arm() {
    std::lock_guard lock(mu_);
    baseline_ = latest_;
    armed_ = true;
    seenAt_.reset();
  }
  // When the area first differed from the armed snapshot; nullopt after the limit.
  std::optional<Clock::time_point> waitChanged(milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return seenAt_.has_value(); });
    armed_ = false;
    return seenAt_;
  }

 private:
  static bool differs(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return true;
    int changed = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::abs(int{a[i]} - int{b[i]}) > kChannelStep && ++changed >= kChangedPixels) return true;
    }
    return false;
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  Area area_;
  std::vector<uint8_t> latest_;
  std::vector<uint8_t> current_;
  std::vector<uint8_t> baseline_;
  Clock::time_point lastChange_{};
  bool armed_ = false;
  std::optional<Clock::time_point> seenAt_;
};

// A private Xvfb of the given size with a focused xterm running cat in its top-left corner.
struct TerminalScreen {
  std::unique_ptr<testing::Xvfb> xvfb;
  std::unique_ptr<testing::ChildProcess> terminal;
  Area area;
  int width;
  int height;
  std::string error;  // empty once everything is up

  TerminalScreen(int w, int h) : width(w), height(h) {
    auto x = testing::Xvfb::start(w, h);
    if (!x) {
      error = "Xvfb: " + x.error().message();
      return;
    }
    xvfb = std::move(*x);
    auto term = testing::ChildProcess::start({"xterm", "-geometry", "80x24+0+0", "-fa", "Monospace", "-fs", "16", "-bg",
                                              "white", "-fg", "black", "-e", "cat"},
                                             {.environment = {{"DISPLAY", xvfb->display()}}});
    if (!term) {
      error = "xterm: " + term.error().message();
      return;
    }
    terminal = std::move(*term);
    auto found = findAndFocusTerminal(xvfb->display(), milliseconds(15000));
    if (!found) {
      error = "the xterm window never appeared";
      return;
    }
    area = *found;
  }
  ~TerminalScreen() {
    if (terminal) terminal->terminate(std::chrono::seconds(5));
  }

  // The pointer rests inside the terminal too, in case focus reverts to it.
  Error pointInside(engine::RemoteEngine& controller) const {
    return controller.SendInput({.Kind = "move",
                                 .X = (area.x + area.w / 2) * engine::kInputSpace / width,
                                 .Y = (area.y + area.h / 2) * engine::kInputSpace / height});
  }
};

struct KeyPressTimes {
  std::vector<double> millis;  // one per press whose echo showed
  int missed = 0;
  int unsettled = 0;
  std::string error;  // the session was lost
};

// Presses and releases `presses` letters, starting at `firstLetter`, each once the picture
// has settled, and times each until the terminal's part of the picture changes.
inline KeyPressTimes timeKeyPresses(AreaWatch& watch, engine::RemoteEngine& controller, int presses,
                                    int firstLetter = 0) {
  KeyPressTimes out;
  for (int i = 0; i < presses; ++i) {
    if (!watch.settle()) ++out.unsettled;
    watch.arm();
    const int64_t key = 'A' + (firstLetter + i) % 26;  // letters only: cat echoes each as typed
    const auto start = Clock::now();
    if (controller.SendInput({.Kind = "key", .Down = true, .Key = key}) ||
        controller.SendInput({.Kind = "key", .Key = key})) {
      out.error = "the controller lost its session";
      return out;
    }
    const auto seen = watch.waitChanged(kEchoLimit);
    if (!seen) {
      ++out.missed;
      continue;
    }
    out.millis.push_back(std::chrono::duration<double, std::milli>(*seen - start).count());
  }
  return out;
}

// The value at fraction q (0 to 1) of sorted samples.
inline double quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<size_t>(q * static_cast<double>(samples.size())))];
}

}  // namespace wendlo::bench
