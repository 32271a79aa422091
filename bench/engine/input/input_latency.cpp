// Input-to-picture latency: wendlo-cli host on a private Xvfb with an xterm running cat, and a
// controller engine in this process. Each sample is one key press and release sent with
// SendInput, timed until the controller's picture shows the echoed character in the xterm.
// The picture settles before every press, so each sample measures one keystroke alone.

#include <cstdio>
#include <memory>
#include <string>

#include "engine/input/terminal_scene.hpp"
#include "support/hosted_session.hpp"

namespace wendlo {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kPresses = 200;

// One Xvfb, one xterm, one host process and one connected controller for the whole run.
struct Session {
  bench::TerminalScreen screen{kWidth, kHeight};
  bench::AreaWatch watch;
  std::unique_ptr<testing::HostedSession> hosted;
  std::string error;

  Session() {
    if (!screen.error.empty()) {
      error = screen.error;
      return;
    }
    watch.setArea(screen.area);
    auto started = testing::HostedSession::start(screen.xvfb->display(),
                                                 [this](const engine::RemoteFrame& f) { watch.onFrame(f); });
    if (!started) {
      error = started.error().message();
      return;
    }
    hosted = std::move(*started);
    if (Error e = screen.pointInside(hosted->controller())) error = "first input: " + e.message();
  }
  ~Session() { hosted.reset(); }
};

void BM_KeyPressToPictureLatency(benchmark::State& state) {
  static Session s;
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  bench::KeyPressTimes times;
  for (auto _ : state) times = bench::timeKeyPresses(s.watch, s.hosted->controller(), kPresses);
  if (!times.error.empty()) return state.SkipWithError(times.error.c_str());
  if (times.millis.empty()) return state.SkipWithError("no key press ever showed in the picture");
  const double median = bench::quantile(times.millis, 0.5);
  const double p99 = bench::quantile(times.millis, 0.99);
  state.counters["latency_median_ms"] = median;
  state.counters["latency_p99_ms"] = p99;
  state.counters["missed"] = times.missed;
  std::printf(
      "key press to controller picture, %dx%d, %zu presses: median %.1f ms, p99 %.1f ms, min %.1f ms, max %.1f ms, "
      "missed %d, unsettled %d\n",
      kWidth, kHeight, times.millis.size(), median, p99, bench::quantile(times.millis, 0),
      bench::quantile(times.millis, 1), times.missed, times.unsettled);
}
BENCHMARK(BM_KeyPressToPictureLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace wendlo

BENCHMARK_MAIN();
