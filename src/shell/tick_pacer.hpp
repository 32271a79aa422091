#pragma once
// When the window's refresh tick runs: only after something asked for it, and at most once
// per period. A tick that fires every period whether or not anything changed keeps an idle
// window's main thread busy (on GNUstep, a tenth of a core); asked for, it sleeps instead.
//
// Threading: request() on any thread; start() on the main thread only.

#include <atomic>
#include <chrono>
#include <optional>

namespace wendlo::shell {

class TickPacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kPeriod{8};

  // True when the caller must post the tick to the main thread: none is pending yet.
  bool request() { return !pending_.exchange(true); }

  // The posted tick has come: zero to refresh now (later requests post a new tick), or how long
  // to wait first, the rest of the period since the last refresh.
  Clock::duration start(Clock::time_point now);

 private:
  std::atomic<bool> pending_{false};
  std::optional<Clock::time_point> last_;  // main thread only
};

}  // namespace wendlo::shell
