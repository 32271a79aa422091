#pragma once
// The slow link's policy for one direction, as plain arithmetic over time points: a
// packet waits behind the bytes still queued, occupies the line for bytes*8/rate, then
// travels for the fixed delay. A packet that would overfill the queue is dropped
// (drop-tail). No I/O and no clock of its own, so its cases run anywhere.
//
// Threading: one object belongs to one thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "core/error.hpp"

namespace wendlo::bench {

class LinkQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // bitsPerSecond > 0; capacityBytes bounds the bytes waiting for or in serialisation.
  LinkQueue(int64_t bitsPerSecond, std::chrono::nanoseconds delay, int64_t capacityBytes);

  // A packet of `bytes` arrives at `now` (never earlier than the previous arrival): the
  // time it reaches the far end, or nothing when the queue has no room for it.
  std::optional<Clock::time_point> admit(Clock::time_point now, int64_t bytes);

  // Bytes not yet fully serialised at `now`.
  int64_t backlog(Clock::time_point now);

 private:
  struct Queued {
    Clock::time_point serialised;  // its last bit is on the line
    int64_t bytes;
  };
  void drain(Clock::time_point now);

  int64_t bitsPerSecond_;
  std::chrono::nanoseconds delay_;
  int64_t capacityBytes_;
  Clock::time_point lineFree_{};  // when the line finishes the last admitted packet
  std::deque<Queued> queued_;
  int64_t queuedBytes_ = 0;
};

// The policy's table of cases; the first mismatch as an error, empty when all hold.
Error checkLinkQueue();

}  // namespace wendlo::bench
