// Input-to-picture latency: wendlo-cli host on a private Xvfb with an xterm running cat, and a
// controller engine in this process. Each sample is one key press and release sent with
// SendInput, timed until the controller's picture shows the echoed character in the xterm.
// The picture settles before every press, so each sample measures one keystroke alone.

// clang-format off
// Xlib's macros (None, Bool, Status) clash with later headers when Xlib comes first.
#include <benchmark/benchmark.h>
#include <X11/Xlib.h>
#undef Status
#undef Bool
#undef None
// clang-format on

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "support/child_process.hpp"
#include "support/hosted_session.hpp"
#include "support/xvfb.hpp"

namespace wendlo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kPresses = 200;
constexpr milliseconds kQuiet{150};         // no change this long: the picture has settled
constexpr milliseconds kSettleLimit{3000};  // give up waiting for quiet after this
constexpr milliseconds kEchoLimit{5000};    // a press whose echo never shows counts as missed
constexpr int kChannelStep = 48;            // above JPEG noise, below black-on-white glyphs
constexpr int kChangedPixels = 4;

struct Area {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
};

// The largest mapped top-level window once one appears, and keyboard focus given to it.
std::optional<Area> findAndFocusTerminal(const std::string& display, milliseconds limit) {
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

// One Xvfb, one xterm, one host process and one connected controller for the whole run.
struct Session {
  std::unique_ptr<testing::Xvfb> xvfb;
  std::unique_ptr<testing::ChildProcess> terminal;
  AreaWatch watch;
  Area area;
  std::unique_ptr<testing::HostedSession> hosted;
  engine::RemoteEngine* controller = nullptr;
  std::string error;

  Session() {
    auto x = testing::Xvfb::start(kWidth, kHeight);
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
    watch.setArea(area);
    auto started =
        testing::HostedSession::start(xvfb->display(), [this](const engine::RemoteFrame& f) { watch.onFrame(f); });
    if (!started) {
      error = started.error().message();
      return;
    }
    hosted = std::move(*started);
    controller = &hosted->controller();
    // The pointer rests inside the terminal too, in case focus reverts to it.
    const engine::InputEvent move{.Kind = "move",
                                  .X = (area.x + area.w / 2) * engine::kInputSpace / kWidth,
                                  .Y = (area.y + area.h / 2) * engine::kInputSpace / kHeight};
    if (Error e = controller->SendInput(move)) error = "first input: " + e.message();
  }

  ~Session() {
    hosted.reset();
    if (terminal) terminal->terminate(std::chrono::seconds(5));
  }
};

void BM_KeyPressToPictureLatency(benchmark::State& state) {
  static Session s;
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  std::vector<double> millis;
  int missed = 0;
  int unsettled = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPresses; ++i) {
      if (!s.watch.settle()) ++unsettled;
      s.watch.arm();
      const int64_t key = 'A' + i % 26;  // letters only: cat echoes each as typed
      const auto start = Clock::now();
      if (s.controller->SendInput({.Kind = "key", .Down = true, .Key = key}) ||
          s.controller->SendInput({.Kind = "key", .Key = key})) {
        return state.SkipWithError("the controller lost its session");
      }
      const auto seen = s.watch.waitChanged(kEchoLimit);
      if (!seen) {
        ++missed;
        continue;
      }
      millis.push_back(std::chrono::duration<double, std::milli>(*seen - start).count());
    }
  }
  if (millis.empty()) return state.SkipWithError("no key press ever showed in the picture");
  std::sort(millis.begin(), millis.end());
  const double median = millis[millis.size() / 2];
  const double p99 = millis[std::min(millis.size() - 1, millis.size() * 99 / 100)];
  state.counters["latency_median_ms"] = median;
  state.counters["latency_p99_ms"] = p99;
  state.counters["missed"] = missed;
  std::printf(
      "key press to controller picture, %dx%d, %zu presses: median %.1f ms, p99 %.1f ms, min %.1f ms, max %.1f ms, "
      "missed %d, unsettled %d\n",
      kWidth, kHeight, millis.size(), median, p99, millis.front(), millis.back(), missed, unsettled);
}
BENCHMARK(BM_KeyPressToPictureLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace wendlo

BENCHMARK_MAIN();
