// The Internet relay's cost, next to the direct connection in the same run: wendlo-relay
// on loopback, a wendlo-cli host registered at it (and listening directly) on a private
// 1920 × 1080 Xvfb, and a controller engine in this process that alternates between the
// two routes in blocks, so that the machine's changing load falls on both alike.
//   - input-to-picture latency of key presses into an xterm running cat (goal: the relay's
//     median within 1 ms of the direct one);
//   - frames per second while the whole screen changes (goal: the relay at least 0.9× direct).

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/input/terminal_scene.hpp"
#include "engine/stream/screen_painter.hpp"
#include "support/hosted_session.hpp"
#include "support/relay_server.hpp"

namespace wendlo {
namespace {

using testing::Route;
// Every screen in this program has this size, and framesPerSecond is given it too.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// The block loop runs 2 × kBlocks blocks. Even blocks use the relay and odd blocks go direct, so
// each route gets kBlocks blocks: 4 × 50 = 200 presses.
constexpr int kBlocks = 4;            // per route, alternating
constexpr int kPressesPerBlock = 50;  // 200 presses per route
// Ten runs in all, half on each route. Each run is a 1 s settle followed by a 2 s count, so the
// rate benchmark takes about 30 s.
constexpr int kRateRuns = 5;          // per route, alternating
constexpr auto kRateRun = std::chrono::seconds(2);

// The names prefix the counter keys. The comparisons at the end look up "relay_…" and "direct_…",
// so these spellings must stay in step with them.
const char* routeName(Route route) { return route == Route::relay ? "relay" : "direct"; }

// The function-local static starts a single relay server on the first call, and both benchmarks'
// sessions share it. The static keeps ownership and callers get a plain pointer. A failed start
// stays failed: every later call copies the same message into error and returns null.
testing::RelayServer* relay(std::string& error) {
  static auto started = testing::RelayServer::start();
  if (!started) {
    error = started.error().message();
    return nullptr;
  }
  return started->get();
}

struct TypingSession {
  bench::TerminalScreen screen{kWidth, kHeight};
  bench::AreaWatch watch;
  std::unique_ptr<testing::HostedSession> hosted;
  std::string error;

  TypingSession() {
    // The screen's error comes first. The relay is asked only when the screen came up, so error
    // holds the earliest failure.
    error = screen.error;
    testing::RelayServer* server = error.empty() ? relay(error) : nullptr;
    if (server == nullptr) return;
    // onFrame ignores frames while the area is empty, so the area is set before the host can
    // deliver any frame.
    watch.setArea(screen.area);
    auto started = testing::HostedSession::start(screen.xvfb->display(),
                                                 [this](const engine::RemoteFrame& f) { watch.onFrame(f); },
                                                 {.relayURL = server->url()});
    if (!started) {
      error = started.error().message();
      return;
    }
    hosted = std::move(*started);
  }
  // The host and its controller, whose frame callback writes into watch, are stopped explicitly
  // here, while watch and screen are still alive.
  ~TypingSession() { hosted.reset(); }
};

void BM_KeyPressLatencyRelayAndDirect(benchmark::State& state) {
  // The session is built once, on this benchmark's first run, and lives until the program exits.
  static TypingSession s;
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  std::map<Route, bench::KeyPressTimes> all;
  for (auto _ : state) {
    // The block index is also the first letter, so the blocks begin on different letters: block 3
    // starts at 'D'. Routes alternate relay, direct, relay, and so on, ending on direct at block
    // 7.
    for (int block = 0; block < 2 * kBlocks; ++block) {
      const Route route = block % 2 == 0 ? Route::relay : Route::direct;
      if (Error e = s.hosted->reconnect(route)) return state.SkipWithError(e.message().c_str());
      // The pointer move is sent again after every reconnect, before the block's presses.
      if (Error e = s.screen.pointInside(s.hosted->controller())) return state.SkipWithError(e.message().c_str());
      auto times = bench::timeKeyPresses(s.watch, s.hosted->controller(), kPressesPerBlock, block);
      if (!times.error.empty()) return state.SkipWithError(times.error.c_str());
      // The first use of a route creates an empty entry. Later blocks of the same route are
      // appended to it.
      bench::KeyPressTimes& into = all[route];
      into.millis.insert(into.millis.end(), times.millis.begin(), times.millis.end());
      into.missed += times.missed;
      into.unsettled += times.unsettled;
    }
  }
  // If either route never saw an echo, the whole benchmark is skipped before the difference below
  // is written.
  for (const auto& [route, times] : all) {
    if (times.millis.empty()) return state.SkipWithError("no key press ever showed in the picture");
    const std::string name = routeName(route);
    // quantile sorts a copy. With 200 samples, 0.5 picks index 100.
    const double median = bench::quantile(times.millis, 0.5);
    state.counters[name + "_median_ms"] = median;
    state.counters[name + "_p99_ms"] = bench::quantile(times.millis, 0.99);
    std::printf(
        "key press to picture, %s, %zu presses: median %.2f ms, p90 %.2f ms, p99 %.2f ms, missed %d, unsettled %d\n",
        name.c_str(), times.millis.size(), median, bench::quantile(times.millis, 0.9),
        bench::quantile(times.millis, 0.99), times.missed, times.unsettled);
  }
  // A positive value means the relay is slower. For example, 3.40 − 2.90 gives +0.50 ms, which is
  // within the goal.
  const double extra = state.counters["relay_median_ms"] - state.counters["direct_median_ms"];
  state.counters["relay_extra_median_ms"] = extra;
  std::printf("relay minus direct at the median: %+.2f ms (goal: at most +1 ms)\n", extra);
}
BENCHMARK(BM_KeyPressLatencyRelayAndDirect)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// This session has no terminal and no frame callback. A painter changes the whole Xvfb screen
// while the host, registered at the relay, serves it.
struct ChangingScreenSession {
  std::unique_ptr<testing::Xvfb> xvfb;
  std::unique_ptr<bench::Painter> painter;
  std::unique_ptr<testing::HostedSession> hosted;
  std::string error;

  ChangingScreenSession() {
    testing::RelayServer* server = relay(error);
    if (server == nullptr) return;
    auto x = testing::Xvfb::start(kWidth, kHeight);
    if (!x) {
      error = "Xvfb: " + x.error().message();
      return;
    }
    xvfb = std::move(*x);
    painter = std::make_unique<bench::Painter>(xvfb->display(), kWidth, kHeight);
    if (!painter->ok()) {
      error = "cannot draw on the X server";
      return;
    }
    painter->show(0);
    auto started = testing::HostedSession::start(xvfb->display(), nullptr, {.relayURL = server->url()});
    if (!started) {
      error = started.error().message();
      return;
    }
    hosted = std::move(*started);
  }
  ~ChangingScreenSession() {
    // The painter is stopped before the host is torn down.
    if (painter) painter->stopChanging();
    hosted.reset();
  }
};

void BM_FullScreenFramesPerSecondRelayAndDirect(benchmark::State& state) {
  static ChangingScreenSession s;
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  std::map<Route, std::vector<double>> fps;
  for (auto _ : state) {
    // The screen keeps changing through all ten runs, including the reconnects and the settling
    // pauses.
    s.painter->startChanging();
    for (int run = 0; run < 2 * kRateRuns; ++run) {
      const Route route = run % 2 == 0 ? Route::relay : Route::direct;
      if (Error e = s.hosted->reconnect(route)) return state.SkipWithError(e.message().c_str());
      // Each 2 s count starts one second after the reconnect.
      std::this_thread::sleep_for(std::chrono::seconds(1));  // the adaptation settles
      fps[route].push_back(bench::framesPerSecond(kRateRun, kWidth, kHeight));
    }
    s.painter->stopChanging();
  }
  for (const auto& [route, runs] : fps) {
    const std::string name = routeName(route);
    state.counters[name + "_fps_median"] = bench::quantile(runs, 0.5);
    std::printf("full-screen change, %dx%d, %s: median %.1f frames/s (runs:", kWidth, kHeight, name.c_str(),
                bench::quantile(runs, 0.5));
    for (double f : runs) std::printf(" %.1f", f);
    std::printf(")\n");
  }
  // For example, a relay median of 27 frames/s against a direct median of 30 gives 0.90, which
  // just meets the goal.
  const double ratio = state.counters["relay_fps_median"] / state.counters["direct_fps_median"];
  state.counters["relay_to_direct"] = ratio;
  std::printf("relay / direct at the median: %.2f (goal: at least 0.90)\n", ratio);
}
BENCHMARK(BM_FullScreenFramesPerSecondRelayAndDirect)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace wendlo

BENCHMARK_MAIN();
