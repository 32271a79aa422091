// The desktop window under Xvfb, without a window manager.
//
// Start to window: from starting `wendlo` (configuration already made) to its main window being
// mapped, several runs.
//
// Idle window: the CPU its main thread uses while nothing happens.
//
// Frame to screen: a host (`wendlo-cli host`) on a 1920 × 1080 display shows a rectangle whose
// colour the benchmark flips: 400 × 300 in the middle (a window's worth of change), or the
// whole screen. The controller is first the `wendlo` window on a second 1920 × 1080
// display, timed until the new colour is on that display's screen inside the session window; then
// a controller engine in this process, timed until its picture (the Frame callback) holds it, the
// same way. The difference of the medians is the window's share: from a frame's arrival in the
// controller's engine to its pixels on the controller's screen.

// clang-format off
// Xlib's macros (None, Bool, Status) clash with later headers when Xlib comes first.
#include <benchmark/benchmark.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef Bool
#undef None
// clang-format on

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "platform/host_name.hpp"
#include "shell/layout.hpp"
#include "support/child_process.hpp"
#include "support/desktop_window.hpp"
#include "support/hosted_session.hpp"
#include "support/temp_folder.hpp"
#include "support/xvfb.hpp"

namespace wendlo {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kStarts = 7;
constexpr int kFlips = 60;
constexpr auto kWait = 60s;
constexpr auto kFlipLimit = 5s;
constexpr auto kBetweenFlips = 150ms;  // let the host's pace settle after each change
// The flipped rectangles on the host, and their common middle.
struct FlipArea {
  const char* name;
  int x, y, width, height;
};
constexpr FlipArea kFlipAreas[] = {{"a 400x300 rectangle", 760, 390, 400, 300},
                                   {"the whole screen", 0, 0, kWidth, kHeight}};
constexpr int kProbeX = kWidth / 2, kProbeY = kHeight / 2;
constexpr int kTolerance = 60;  // JPEG and scaling move colours a little

struct Color {
  int red, green, blue;
};
constexpr Color kFlipColors[2] = {{230, 30, 30}, {30, 30, 230}};

bool near(int r, int g, int b, Color c) {
  return std::abs(r - c.red) <= kTolerance && std::abs(g - c.green) <= kTolerance && std::abs(b - c.blue) <= kTolerance;
}

double millisSince(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// CPU time the process's main thread has used so far (user and system), from /proc.
double mainThreadCpuMillis(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state … cmajflt
  long user = 0, system = 0;
  fields >> user >> system;
  return 1000.0 * static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Summary {
  double median = 0, p90 = 0, min = 0, max = 0;
  size_t count = 0;
};

Summary summarize(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)], v.front(), v.back(), v.size()};
}

// A plain window on the host's display whose colour the benchmark sets.
class FlipWindow {
 public:
  FlipWindow(const std::string& display, const FlipArea& area) : d_(XOpenDisplay(display.c_str())) {
    if (d_ == nullptr) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    w_ = XCreateWindow(d_, DefaultRootWindow(d_), area.x, area.y, static_cast<unsigned>(area.width),
                       static_cast<unsigned>(area.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                       CWOverrideRedirect, &a);
    XMapRaised(d_, w_);
    set(kFlipColors[0]);
  }
  ~FlipWindow() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  void set(Color c) {
    XSetWindowBackground(d_, w_, (static_cast<unsigned long>(c.red) << 16) | (c.green << 8) | c.blue);
    XClearWindow(d_, w_);
    XSync(d_, False);
  }

 private:
  Display* d_;
  Window w_ = 0;
};

// Watches a few pixels of an X screen as fast as the server answers.
class ScreenProbe {
 public:
  ScreenProbe(const std::string& display, int x, int y) : d_(XOpenDisplay(display.c_str())), x_(x), y_(y) {}
  ~ScreenProbe() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  std::optional<Clock::time_point> waitFor(Color c, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      XImage* image = XGetImage(d_, DefaultRootWindow(d_), x_ - 2, y_ - 2, 4, 4, AllPlanes, ZPixmap);
      if (image == nullptr) return std::nullopt;
      bool all = true;
      for (int j = 0; j < 4 && all; ++j) {
        for (int i = 0; i < 4 && all; ++i) {
          const unsigned long p = XGetPixel(image, i, j);
          all = near(static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF),
                     c);
        }
      }
      XDestroyImage(image);
      if (all) return Clock::now();
    }
    return std::nullopt;
  }

 private:
  Display* d_;
  int x_, y_;
};

// Follows the in-process controller's picture at the probe.
class PictureProbe {
 public:
  void onFrame(const engine::RemoteFrame& f) {
    if (f.Width != kWidth || f.Height != kHeight) return;
    const uint8_t* p = f.BGRA.data() + f.stride() * kProbeY + 4 * kProbeX;
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    if (want_ && !seen_ && near(p[2], p[1], p[0], *want_)) {
      seen_ = now;
      cv_.notify_all();
    }
  }
  void arm(Color c) {
    std::lock_guard lock(mu_);
    want_ = c;
    seen_.reset();
  }
  std::optional<Clock::time_point> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return seen_.has_value(); });
    return seen_;
  }

 private:
  std::mutex mu_;  // guards want_ and seen_
  std::condition_variable cv_;
  std::optional<Color> want_;
  std::optional<Clock::time_point> seen_;
};

// Flips the colour kFlips times; each sample is the time until `seen` reports the new colour.
template <typename Arm, typename Seen>
std::vector<double> flipAndTime(FlipWindow& flip, Arm arm, Seen seen, int& missed) {
  std::vector<double> millis;
  for (int i = 1; i <= kFlips; ++i) {
    const Color next = kFlipColors[i % 2];
    std::this_thread::sleep_for(kBetweenFlips);
    arm(next);
    const auto start = Clock::now();
    flip.set(next);
    if (auto at = seen(next)) {
      millis.push_back(millisSince(start, *at));
    } else {
      ++missed;
    }
  }
  return millis;
}

void BM_StartToWindowMapped(benchmark::State& state) {
  std::vector<double> millis;
  for (auto _ : state) {
    auto x = testing::Xvfb::start(kWidth, kHeight);
    if (!x) return state.SkipWithError(x.error().message().c_str());
    testing::DisplayDriver screen((*x)->display());
    testing::TempFolder home;
    // The first start makes the identity; every timed start finds it.
    {
      auto first = testing::DesktopProcess::start((*x)->display(), home.path(), {"--background"});
      if (!first) return state.SkipWithError(first.error().message().c_str());
      std::this_thread::sleep_for(3s);
    }
    for (int i = 0; i < kStarts; ++i) {
      Display* d = XOpenDisplay((*x)->display().c_str());
      XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
      XSync(d, False);
      const auto start = Clock::now();
      auto wendlo = testing::DesktopProcess::start((*x)->display(), home.path());
      if (!wendlo) return state.SkipWithError(wendlo.error().message().c_str());
      std::optional<Clock::time_point> mapped;
      while (!mapped && Clock::now() - start < kWait) {
        while (XPending(d) > 0) {
          XEvent e;
          XNextEvent(d, &e);
          if (e.type != MapNotify) continue;
          // The main window is the first wide one (GNUstep maps no other).
          XWindowAttributes a;
          if (XGetWindowAttributes(d, e.xmap.window, &a) != 0 && a.width >= 1000) mapped = Clock::now();
        }
        if (!mapped) std::this_thread::sleep_for(1ms);
      }
      XCloseDisplay(d);
      if (!mapped) return state.SkipWithError("the main window was never mapped");
      millis.push_back(millisSince(start, *mapped));
      (*wendlo)->stop();
    }
  }
  const Summary s = summarize(millis);
  state.counters["start_to_window_median_ms"] = s.median;
  std::printf("start to main window mapped, %zu starts: median %.0f ms, p90 %.0f ms, min %.0f ms, max %.0f ms\n",
              s.count, s.median, s.p90, s.min, s.max);
}
BENCHMARK(BM_StartToWindowMapped)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// An idle window: no session, nothing changing; its main thread should sleep.
void BM_IdleWindowMainThread(benchmark::State& state) {
  constexpr auto kSettle = 3s;
  constexpr auto kWatch = 10s;
  double percent = 0;
  for (auto _ : state) {
    auto x = testing::Xvfb::start(kWidth, kHeight);
    if (!x) return state.SkipWithError(x.error().message().c_str());
    testing::DisplayDriver screen((*x)->display());
    testing::TempFolder home;
    auto wendlo = testing::DesktopProcess::start((*x)->display(), home.path());
    if (!wendlo) return state.SkipWithError(wendlo.error().message().c_str());
    if (!testing::mainWindowContent(screen, kWait)) return state.SkipWithError("no main window");
    std::this_thread::sleep_for(kSettle);
    const double before = mainThreadCpuMillis(wendlo->get()->pid());
    std::this_thread::sleep_for(kWatch);
    percent = 100 * (mainThreadCpuMillis(wendlo->get()->pid()) - before) /
              std::chrono::duration<double, std::milli>(kWatch).count();
    wendlo->get()->stop();
  }
  state.counters["idle_main_thread_cpu_percent"] = percent;
  std::printf("an idle window's main thread over %lld s: %.1f %% of a core\n",
              static_cast<long long>(std::chrono::seconds(kWatch).count()), percent);
}
BENCHMARK(BM_IdleWindowMainThread)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrameToScreen(benchmark::State& state) {
  const FlipArea& area = kFlipAreas[state.range(0)];
  Summary window, canvas;
  int missedWindow = 0, missedCanvas = 0;
  double mainThreadCpuPerFlip = 0;
  for (auto _ : state) {
    auto hostX = testing::Xvfb::start(kWidth, kHeight);
    auto controllerX = testing::Xvfb::start(kWidth, kHeight);
    if (!hostX || !controllerX) return state.SkipWithError("Xvfb did not start");
    FlipWindow flip((*hostX)->display(), area);
    if (!flip.ok()) return state.SkipWithError("no host display");

    // The window program as the controller.
    {
      testing::TempFolder hostHome, controllerHome;
      auto port = testing::freePort();
      if (!port) return state.SkipWithError(port.error().message().c_str());
      auto host = testing::ChildProcess::start(
          {testing::cliPathBesideSelf(), "--config-dir", testing::DesktopProcess::configFolder(hostHome.path()), "host",
           "--port", std::to_string(*port), "--display", (*hostX)->display()},
          {.environment = testing::homeEnvironment(hostHome.path(), (*hostX)->display())});
      if (!host) return state.SkipWithError(host.error().message().c_str());
      auto code = (*host)->waitForLine([](const std::string& l) { return l.rfind("code: ", 0) == 0; }, 0, kWait);
      auto name = (*host)->waitForLine([](const std::string& l) { return l.rfind("host: ", 0) == 0; }, 0, kWait);
      if (!code || !name) return state.SkipWithError("the host never started");

      testing::DisplayDriver screen((*controllerX)->display());
      auto wendlo = testing::DesktopProcess::start((*controllerX)->display(), controllerHome.path());
      if (!wendlo) return state.SkipWithError(wendlo.error().message().c_str());
      auto main = testing::mainWindowContent(screen, kWait);
      if (!main) return state.SkipWithError("no main window");
      const shell::MainLayout l = *shell::mainWindowLayout(shell::kMainContentSize, false);
      auto clickMiddle = [&](const shell::nsRect& r) {
        screen.click(main->x + static_cast<int>(r.Origin.X + r.Size.Width / 2),
                     main->y + static_cast<int>(r.Origin.Y + r.Size.Height / 2));
      };
      clickMiddle(l.address);
      screen.type("127.0.0.1:" + std::to_string(*port));
      clickMiddle(l.clientPair);
      screen.type(code->first.substr(6));
      clickMiddle(l.connect);
      // The host's name is the machine's: both run here.
      const std::string hostName =
          platform::hostName().empty() ? std::string(platform::fallbackDeviceName()) : platform::hostName();
      auto session = testing::sessionWindowContent(screen, hostName, kWait);
      if (!session) return state.SkipWithError("no session window");
      ScreenProbe probe((*controllerX)->display(), session->x + kProbeX * 2 / 3,
                        session->y + 48 + 16 + kProbeY * 2 / 3);
      if (!probe.waitFor(kFlipColors[0], kWait)) return state.SkipWithError("the session window never showed the host");
      const double cpuBefore = mainThreadCpuMillis(wendlo->get()->pid());
      window = summarize(flipAndTime(
          flip, [](Color) {}, [&](Color c) { return probe.waitFor(c, kFlipLimit); }, missedWindow));
      mainThreadCpuPerFlip = (mainThreadCpuMillis(wendlo->get()->pid()) - cpuBefore) / kFlips;
      wendlo->get()->stop();
    }

    // A controller engine in this process.
    PictureProbe picture;
    auto hosted =
        testing::HostedSession::start((*hostX)->display(), [&](const engine::RemoteFrame& f) { picture.onFrame(f); });
    if (!hosted) return state.SkipWithError(hosted.error().message().c_str());
    canvas = summarize(flipAndTime(
        flip, [&](Color c) { picture.arm(c); }, [&](Color) { return picture.wait(kFlipLimit); }, missedCanvas));
  }
  state.counters["host_to_screen_median_ms"] = window.median;
  state.counters["host_to_canvas_median_ms"] = canvas.median;
  state.counters["canvas_to_screen_ms"] = window.median - canvas.median;
  state.counters["main_thread_cpu_per_flip_ms"] = mainThreadCpuPerFlip;
  std::printf(
      "%s flipped, host change to the controller window's pixels, %zu flips at %dx%d: median %.1f ms, p90 %.1f ms, "
      "min %.1f ms, max %.1f ms, missed %d\n",
      area.name, window.count, kWidth, kHeight, window.median, window.p90, window.min, window.max, missedWindow);
  std::printf(
      "host change to the controller engine's picture, %zu flips: median %.1f ms, p90 %.1f ms, min %.1f ms, "
      "max %.1f ms, missed %d\n",
      canvas.count, canvas.median, canvas.p90, canvas.min, canvas.max, missedCanvas);
  std::printf("frame arrival in the controller's engine to its pixels on screen (difference of medians): %.1f ms\n",
              window.median - canvas.median);
  std::printf("the controller window's main thread: %.1f ms of CPU per flip (every repaint and tick included)\n",
              mainThreadCpuPerFlip);
}
BENCHMARK(BM_FrameToScreen)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace wendlo

BENCHMARK_MAIN();
