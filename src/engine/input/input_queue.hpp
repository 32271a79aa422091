#pragma once
// inputQueue: the controller's outgoing input, pushed by the local input capture on the
// user-interface thread and drained by one worker into the session engine.
//
// Consecutive moves at the tail collapse into the latest one; past the limit every move
// but the newest is dropped. Button, key and wheel events are never merged or dropped,
// so a press is never lost while its release survives.
//
// Threading: push, pop and close may be called from any thread. push blocks only on
// the short critical section; pop blocks until an event arrives or the queue closes.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "core/error.hpp"
#include "engine/input/input_event.hpp"

namespace wendlo::engine {

// The soft bound of the process's queue.
inline constexpr int64_t kInputQueueLimit = 1024;

class inputQueue {
 public:
  explicit inputQueue(int64_t limit) : limit_(limit) {}
  inputQueue(const inputQueue&) = delete;
  inputQueue& operator=(const inputQueue&) = delete;

  // Never fails; ignored once the queue is closed.
  void push(const InputEvent& event);
  // The oldest event; empty only when the queue is closed and drained.
  std::optional<InputEvent> pop();
  // Stops further pushes and wakes every waiting consumer; queued events are still delivered.
  void close();

 private:
  void dropStaleMovesLocked();

  std::mutex mu_;  // guards pending_ and closed_
  std::condition_variable wake_;
  std::deque<InputEvent> pending_;  // oldest first
  bool closed_ = false;
  const int64_t limit_;
};

// The one queue of the process, created on first use with kInputQueueLimit.
inputQueue& processInputQueue();

// Sends one event; its error is ignored by the worker.
using InputSendFunc = std::function<Error(const InputEvent&)>;

// The consumer loop: pops until the queue is closed and drained, handing each event to
// send (when set). Never retries and never reports.
void runInputWorker(inputQueue& queue, const InputSendFunc& send);

}  // namespace wendlo::engine
