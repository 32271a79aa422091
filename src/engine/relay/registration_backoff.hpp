#pragma once
// The pauses of the host's relay registration loop: after each failed attempt to
// register the wait doubles, 1, 2, 4, 8, 16, then 30 s for good; a registration that
// broke restarts the series at 2 s, a finished session at 1 s.

#include <algorithm>
#include <chrono>

namespace wendlo::engine {

// Between the end of one registration (or session) and the next attempt.
inline constexpr std::chrono::seconds kRegistrationPause{1};

class RegistrationBackoff {
 public:
  static constexpr std::chrono::seconds kFirst{1};
  static constexpr std::chrono::seconds kAfterInterruption{2};
  static constexpr std::chrono::seconds kMax{30};

  // The wait after this failed attempt; the next one waits twice as long, up to kMax.
  std::chrono::seconds afterFailure() {
    const std::chrono::seconds wait = next_;
    next_ = std::min(next_ * 2, kMax);
    return wait;
  }
  // A registration that broke: a failure to register next waits kAfterInterruption.
  void interrupted() { next_ = kAfterInterruption; }
  // A session ended: the series starts again.
  void sessionEnded() { next_ = kFirst; }

 private:
  std::chrono::seconds next_ = kFirst;
};

}  // namespace wendlo::engine
