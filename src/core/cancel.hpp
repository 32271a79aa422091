#pragma once
// CancelToken: cancelled once by its owner. Work that blocks on something a deadline
// cannot reach (a connection, a transfer's poll) registers a hook that interrupts it, so
// cancelling ends the work at once instead of at its next check.
//
// Threading: every operation may be called from any thread. Hooks run on the cancelling
// thread without the token's lock; a Hook's destructor waits while its hook is running, so
// whatever the hook touches may be destroyed right after the Hook.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace wendlo {

class CancelToken {
 public:
  class Hook {
   public:
    Hook() = default;
    ~Hook() { release(); }
    Hook(Hook&& other) noexcept : token_(other.token_), id_(other.id_) { other.token_ = nullptr; }
    Hook& operator=(Hook&& other) noexcept;
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

   private:
    friend class CancelToken;
    Hook(const CancelToken* token, uint64_t id) : token_(token), id_(id) {}
    void release();

    const CancelToken* token_ = nullptr;
    uint64_t id_ = 0;
  };

  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Runs every registered hook once; later calls do nothing.
  void cancel();
  bool cancelled() const;

  // Runs `hook` when the token is cancelled, or at once (on this thread) when it already is.
  [[nodiscard]] Hook onCancel(std::function<void()> hook) const;

  // Waits for the duration; true when it elapsed, false when cancelled first.
  template <typename Rep, typename Period>
  bool sleepFor(std::chrono::duration<Rep, Period> duration) const {
    std::unique_lock lock(mu_);  // guards cancelled_
    return !cv_.wait_for(lock, duration, [&] { return cancelled_; });
  }

 private:
  mutable std::mutex mu_;  // guards cancelled_, hooks_, nextID_ and running_
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  // Registering a hook does not change whether the token is cancelled.
  mutable std::map<uint64_t, std::function<void()>> hooks_;
  mutable uint64_t nextID_ = 1;
  uint64_t running_ = 0;  // the hook cancel() is running now, 0 for none
};

}  // namespace wendlo
