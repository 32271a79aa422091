#pragma once
// Nonces seen within the accepted clock skew, so a captured upgrade cannot be replayed.
// Bounded: past its capacity the oldest entries go first, and a nonce whose request
// time has left the window needs no memory since the timestamp check refuses it.
//
// Threading: safe from several threads (one internal leaf lock).

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>

namespace wendlo::relay {

class NonceCache {
 public:
  NonceCache(size_t capacity, std::chrono::seconds window) : capacity_(capacity), window_(window) {}

  // False when the nonce was already seen; otherwise records it. requestTime is the
  // request's own timestamp (seconds since 1970); now the server's.
  bool remember(const std::string& nonce, int64_t requestTime, int64_t now);

  size_t size() const;

 private:
  void evictLocked(int64_t now);

  struct Entry {
    int64_t expires;
    std::string nonce;
  };
  const size_t capacity_;
  const std::chrono::seconds window_;
  mutable std::mutex mu_;  // guards seen_ and order_
  std::unordered_set<std::string> seen_;
  std::deque<Entry> order_;  // in insertion order
};

}  // namespace wendlo::relay
