#include "relay/nonce_cache.hpp"

#include <algorithm>

namespace wendlo::relay {

bool NonceCache::remember(const std::string& nonce, int64_t requestTime, int64_t now) {
  std::lock_guard lock(mu_);
  evictLocked(now);
  if (seen_.count(nonce) != 0) return false;
  if (order_.size() >= capacity_) {
    seen_.erase(order_.front().nonce);
    order_.pop_front();
  }
  // The request stays acceptable until its timestamp is older than the window.
  seen_.insert(nonce);
  order_.push_back({std::max(requestTime, now) + window_.count(), nonce});
  return true;
}

void NonceCache::evictLocked(int64_t now) {
  // Expiry times are nearly ordered by insertion; a late entry just waits behind an earlier one.
  while (!order_.empty() && order_.front().expires < now) {
    seen_.erase(order_.front().nonce);
    order_.pop_front();
  }
}

size_t NonceCache::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace wendlo::relay
