#include "engine/pairing/pair_guard.hpp"

namespace wendlo::engine {

namespace {
const char* const errTooManyAttempts = "too many incorrect pairing attempts; try again shortly";
}

Error pairGuard::allow(Clock::time_point now) const {
  std::lock_guard lock(mu);  // guards failures and lockedUntil
  if (now < lockedUntil) return Error(errTooManyAttempts);
  return {};
}

bool pairGuard::fail(Clock::time_point now) {
  std::lock_guard lock(mu);  // guards failures and lockedUntil
  // A filter, not a pop from the front: concurrent callers may append slightly out of order.
  const auto horizon = now - window;
  std::erase_if(failures, [&](Clock::time_point t) { return t <= horizon; });
  failures.push_back(now);
  if (failures.size() < limit) return false;
  lockedUntil = now + lockTime;
  failures.clear();
  return true;
}

void pairGuard::success() {
  std::lock_guard lock(mu);  // guards failures and lockedUntil
  failures.clear();
  lockedUntil = {};
}

}  // namespace wendlo::engine
