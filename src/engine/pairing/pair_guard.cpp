#include "engine/pairing/pair_guard.hpp"

namespace wendlo::engine {

namespace {
const char* const kTooManyAttempts = "too many incorrect pairing attempts; try again shortly";
}

Error pairGuard::allow(Clock::time_point now) const {
  std::lock_guard lock(mu_);  // guards failures_ and lockedUntil_
  if (now < lockedUntil_) return Error(kTooManyAttempts);
  return {};
}

bool pairGuard::fail(Clock::time_point now) {
  std::lock_guard lock(mu_);  // guards failures_ and lockedUntil_
  // A filter, not a pop from the front: concurrent callers may append slightly out of order.
  const auto horizon = now - kWindow;
  std::erase_if(failures_, [&](Clock::time_point t) { return t <= horizon; });
  failures_.push_back(now);
  if (failures_.size() < kLimit) return false;
  lockedUntil_ = now + kLockTime;
  failures_.clear();
  return true;
}

void pairGuard::success() {
  std::lock_guard lock(mu_);  // guards failures_ and lockedUntil_
  failures_.clear();
  lockedUntil_ = {};
}

}  // namespace wendlo::engine
