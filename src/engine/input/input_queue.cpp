#include "engine/input/input_queue.hpp"

#include <algorithm>
#include <cstddef>

namespace wendlo::engine {

void inputQueue::push(const InputEvent& event) {
  {
    std::lock_guard lock(mu);  // guards pending and closed
    if (closed) return;
    if (event.Kind == kMoveInput && !pending.empty() && pending.back().Kind == kMoveInput) {
      pending.back() = event;
    } else {
      pending.push_back(event);
      if (static_cast<int64_t>(pending.size()) > limit) dropStaleMovesLocked();
    }
  }
  wake.notify_one();
}

void inputQueue::dropStaleMovesLocked() {
  auto newest =
      std::find_if(pending.rbegin(), pending.rend(), [](const InputEvent& e) { return e.Kind == kMoveInput; });
  if (newest == pending.rend()) return;
  const size_t keep = static_cast<size_t>(pending.rend() - newest) - 1;
  // Filter in place: every other move goes, the rest keep their order.
  size_t out = 0;
  for (size_t i = 0; i < pending.size(); ++i) {
    if (pending[i].Kind == kMoveInput && i != keep) continue;
    if (out != i) pending[out] = std::move(pending[i]);
    ++out;
  }
  pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(out), pending.end());
}

std::optional<InputEvent> inputQueue::pop() {
  std::unique_lock lock(mu);  // guards pending and closed
  wake.wait(lock, [&] { return !pending.empty() || closed; });
  if (pending.empty()) return std::nullopt;
  InputEvent event = std::move(pending.front());
  pending.pop_front();
  return event;
}

void inputQueue::close() {
  {
    std::lock_guard lock(mu);  // guards pending and closed
    closed = true;
  }
  wake.notify_all();
}

inputQueue& processInputQueue() {
  static inputQueue queue(kInputQueueLimit);
  return queue;
}

void runInputWorker(inputQueue& queue, const inputSendFunc& send) {
  while (auto event = queue.pop()) {
    if (send) (void)send(*event);
  }
}

}  // namespace wendlo::engine
