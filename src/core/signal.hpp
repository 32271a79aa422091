#pragma once
// Signal: closed exactly once, waitable with a time-out. Safe to share between threads.
// WakeSlot: a capacity-one wake-up; setting never blocks, consuming takes the token, and a
// consumer may also give up as soon as a Signal closes.
//
// Lock order: a Signal's mutex may be held while a WakeSlot's is taken, never the reverse.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace wendlo {

class WakeSlot;

class Signal {
 public:
  // Returns true for the call that closed it.
  bool close();

  bool isClosed() const {
    std::lock_guard lock(mu_);  // guards closed_
    return closed_;
  }

  void wait() const {
    std::unique_lock lock(mu_);  // guards closed_
    cv_.wait(lock, [&] { return closed_; });
  }

  // True when closed before the time-out.
  template <typename Rep, typename Period>
  bool waitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mu_);  // guards closed_
    return cv_.wait_for(lock, timeout, [&] { return closed_; });
  }

 private:
  friend class WakeSlot;

  mutable std::mutex mu_;  // guards closed_ and watchers_
  mutable std::condition_variable cv_;
  bool closed_ = false;
  std::atomic<bool> closedNow_{false};  // closed_, readable without mu_ by slot consumers
  // Slots whose consumers wait for this signal as well, once per waiting consumer.
  mutable std::vector<WakeSlot*> watchers_;
};

class WakeSlot {
 public:
  void set() {
    {
      std::lock_guard lock(mu_);  // guards full_
      full_ = true;
    }
    cv_.notify_one();
  }

  // Takes the token if there is one, without waiting.
  bool tryConsume() {
    std::lock_guard lock(mu_);  // guards full_
    bool was = full_;
    full_ = false;
    return was;
  }

  // Waits up to the time-out for the token; true when it was taken.
  template <typename Rep, typename Period>
  bool consume(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);  // guards full_
    if (!cv_.wait_for(lock, timeout, [&] { return full_; })) return false;
    full_ = false;
    return true;
  }

  // Waits up to the time-out for the token, giving up at once when stop closes; true when
  // the token was taken. A token that is there wins over a closed stop.
  template <typename Rep, typename Period>
  bool consumeUnless(const Signal& stop, std::chrono::duration<Rep, Period> timeout) {
    return consumeUnlessAny({&stop}, timeout);
  }

  // The same, giving up as soon as any of the signals closes (null entries are left out).
  template <typename Rep, typename Period>
  bool consumeUnlessAny(std::initializer_list<const Signal*> stops, std::chrono::duration<Rep, Period> timeout) {
    for (const Signal* stop : stops) {
      if (stop == nullptr) continue;
      std::lock_guard watch(stop->mu_);  // guards stop's watchers_
      stop->watchers_.push_back(this);
    }
    auto anyClosed = [&] {
      return std::any_of(stops.begin(), stops.end(),
                         [](const Signal* s) { return s != nullptr && s->closedNow_.load(); });
    };
    bool taken = false;
    {
      std::unique_lock lock(mu_);  // guards full_
      cv_.wait_for(lock, timeout, [&] { return full_ || anyClosed(); });
      taken = full_;
      full_ = false;
    }
    // Once off the lists, a closing signal no longer touches this slot.
    for (const Signal* stop : stops) {
      if (stop == nullptr) continue;
      std::lock_guard watch(stop->mu_);  // guards stop's watchers_
      stop->watchers_.erase(std::find(stop->watchers_.begin(), stop->watchers_.end(), this));
    }
    return taken;
  }

 private:
  friend class Signal;
  // Wakes the consumers so that they look at their stop signal again.
  void nudge() {
    { std::lock_guard lock(mu_); }  // a consumer between its check and its wait holds mu_
    cv_.notify_all();
  }

  std::mutex mu_;  // guards full_
  std::condition_variable cv_;
  bool full_ = false;
};

inline bool Signal::close() {
  {
    std::lock_guard lock(mu_);  // guards closed_ and watchers_
    if (closed_) return false;
    closed_ = true;
    closedNow_.store(true);
    // Under mu_, so that no watcher can leave and be destroyed meanwhile.
    for (WakeSlot* slot : watchers_) slot->nudge();
  }
  cv_.notify_all();
  return true;
}

}  // namespace wendlo
