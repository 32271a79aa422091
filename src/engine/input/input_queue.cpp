#include "engine/input/input_queue.hpp"

#include <algorithm>
#include <cstddef>

namespace wendlo::engine {

void inputQueue::push(const InputEvent& event) {
  {
    std::lock_guard lock(mu_);  // guards pending_ and closed_
    if (closed_) return;
    if (event.Kind == kMoveInput && !pending_.empty() && pending_.back().Kind == kMoveInput) {
      pending_.back() = event;
    } else {
      pending_.push_back(event);
      if (static_cast<int64_t>(pending_.size()) > limit_) dropStaleMovesLocked();
    }
  }
  wake_.notify_one();
}

void inputQueue::dropStaleMovesLocked() {
  auto newest =
      std::find_if(pending_.rbegin(), pending_.rend(), [](const InputEvent& e) { return e.Kind == kMoveInput; });
  if (newest == pending_.rend()) return;
  const size_t keep = static_cast<size_t>(pending_.rend() - newest) - 1;
  // Filter in place: every other move goes, the rest keep their order.
  size_t out = 0;
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].Kind == kMoveInput && i != keep) continue;
    if (out != i) pending_[out] = std::move(pending_[i]);
    ++out;
  }
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(out), pending_.end());
}

std::optional<InputEvent> inputQueue::pop() {
  std::unique_lock lock(mu_);  // guards pending_ and closed_
  wake_.wait(lock, [&] { return !pending_.empty() || closed_; });
  if (pending_.empty()) return std::nullopt;
  InputEvent event = std::move(pending_.front());
  pending_.pop_front();
  return event;
}

void inputQueue::close() {
  {
    std::lock_guard lock(mu_);  // guards pending_ and closed_
    closed_ = true;
  }
  wake_.notify_all();
}

inputQueue& processInputQueue() {
  static inputQueue queue(kInputQueueLimit);
  return queue;
}

void runInputWorker(inputQueue& queue, const InputSendFunc& send) {
  while (auto event = queue.pop()) {
    if (send) (void)send(*event);
  }
}

}  // namespace wendlo::engine
