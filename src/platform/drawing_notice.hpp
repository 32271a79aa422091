#pragma once
// DrawingNotice: word that the screen has been drawn on, for platforms that learn it from
// the system as it happens (the X server's DAMAGE extension), so that a waiter can sleep
// through a still screen instead of looking at it every frame period. The backend's own
// task calls noticed() after each drawing; a waiter notes count() before it captures and
// later arms a Signal that closes at the first drawing it may not have seen.
//
// Threading: every operation may be called from any thread; the mutex is a leaf, and no
// signal is closed while it is held.

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/signal.hpp"

namespace wendlo::platform {

class DrawingNotice {
 public:
  // Something was drawn: the count grows and the armed signal, if any, closes.
  void noticed();
  // The backend can no longer tell (its connection broke): every waiter wakes at once from
  // now on, so that callers fall back to looking at the screen every period.
  void blind();

  // Drawings noticed so far.
  uint64_t count() const;
  // Closes `wake` once count() exceeds `seen`, at once if it already does (or when blind).
  // Replaces any signal armed before, which is then left open.
  void arm(uint64_t seen, std::shared_ptr<Signal> wake);

 private:
  mutable std::mutex mu_;  // guards count_, blind_ and armed_
  uint64_t count_ = 0;
  bool blind_ = false;
  std::shared_ptr<Signal> armed_;
};

}  // namespace wendlo::platform
