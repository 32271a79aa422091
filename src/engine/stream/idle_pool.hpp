#pragma once
// IdlePool: objects that are costly to start (coders and their buffers) kept for reuse.
// A user takes one, or a new one when none is idle, and gives it back afterwards. Only an
// object whose ok() holds is kept: one that failed to start goes, so the next user starts
// a fresh one instead of inheriting the failure.
//
// Threading: take and give may be called from any thread.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace wendlo::engine {

template <typename T, size_t MaxIdle>
class IdlePool {
 public:
  std::unique_ptr<T> take() {
    {
      std::lock_guard lock(mu_);  // guards idle_
      if (!idle_.empty()) {
        auto object = std::move(idle_.back());
        idle_.pop_back();
        return object;
      }
    }
    return std::make_unique<T>();
  }

  void give(std::unique_ptr<T> object) {
    if (!object || !object->ok()) return;
    std::lock_guard lock(mu_);  // guards idle_
    // More idle objects than this means a burst of threads is over; let the rest go.
    if (idle_.size() < MaxIdle) idle_.push_back(std::move(object));
  }

 private:
  std::mutex mu_;  // guards idle_
  std::vector<std::unique_ptr<T>> idle_;
};

}  // namespace wendlo::engine
