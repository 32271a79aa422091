#include "shell/tick_pacer.hpp"

namespace wendlo::shell {

TickPacer::Clock::duration TickPacer::start(Clock::time_point now) {
  if (last_ && now - *last_ < kPeriod) return kPeriod - (now - *last_);
  last_ = now;
  // Cleared before the refresh reads the flags, so a change raised during it asks again.
  pending_.store(false);
  return Clock::duration::zero();
}

}  // namespace wendlo::shell
