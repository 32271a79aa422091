#include "core/cancel.hpp"

#include <utility>

namespace wendlo {

CancelToken::Hook& CancelToken::Hook::operator=(Hook&& other) noexcept {
  if (this != &other) {
    release();
    token_ = other.token_;
    id_ = other.id_;
    other.token_ = nullptr;
  }
  return *this;
}

void CancelToken::Hook::release() {
  if (token_ == nullptr) return;
  const CancelToken& token = *token_;
  token_ = nullptr;
  std::unique_lock lock(token.mu_);  // guards hooks_ and running_
  token.hooks_.erase(id_);
  token.cv_.wait(lock, [&] { return token.running_ != id_; });
}

void CancelToken::cancel() {
  std::unique_lock lock(mu_);  // guards cancelled_, hooks_ and running_
  if (cancelled_) return;
  cancelled_ = true;
  cv_.notify_all();
  // One at a time, taken out under the lock, so a Hook released meanwhile is never run.
  while (!hooks_.empty()) {
    auto first = hooks_.begin();
    const uint64_t id = first->first;
    std::function<void()> hook = std::move(first->second);
    hooks_.erase(first);
    running_ = id;
    lock.unlock();
    hook();
    lock.lock();
    running_ = 0;
    cv_.notify_all();
  }
}

bool CancelToken::cancelled() const {
  std::lock_guard lock(mu_);  // guards cancelled_
  return cancelled_;
}

CancelToken::Hook CancelToken::onCancel(std::function<void()> hook) const {
  {
    std::lock_guard lock(mu_);  // guards cancelled_, hooks_ and nextID_
    if (!cancelled_) {
      const uint64_t id = nextID_++;
      hooks_.emplace(id, std::move(hook));
      return Hook(this, id);
    }
  }
  hook();
  return Hook();
}

}  // namespace wendlo
