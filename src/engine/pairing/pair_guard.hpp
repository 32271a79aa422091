#pragma once
// pairGuard: limits wrong pairing attempts. One per engine, shared by every incoming
// connection (not per controller or address), so guessing from many addresses at once
// still meets the same limit. Only untrusted attempts are counted.
//
// Threading: every member may be called from any thread; each call takes mu_ once.
// mu_ is a leaf lock, never taken while pairMu is held.

#include <chrono>
#include <deque>
#include <mutex>

#include "core/error.hpp"

namespace wendlo::engine {

class pairGuard {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::minutes kWindow{10};
  static constexpr size_t kLimit = 5;
  static constexpr std::chrono::minutes kLockTime{2};

  // "too many incorrect pairing attempts; try again shortly" while locked, else none.
  Error allow(Clock::time_point now) const;
  // Records a wrong attempt; true when this one locked the guard.
  bool fail(Clock::time_point now);
  // Any successful authentication forgets the failures and clears the lock.
  void success();

 private:
  mutable std::mutex mu_;                   // guards failures_ and lockedUntil_
  std::deque<Clock::time_point> failures_;  // wrong attempts inside the window, oldest first
  Clock::time_point lockedUntil_{};         // the zero time means not locked
};

}  // namespace wendlo::engine
