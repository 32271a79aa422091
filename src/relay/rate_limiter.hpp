#pragma once
// Upgrades per source address per minute, in fixed one-minute windows per source.
// Bounded: expired windows are swept when the table is full, and a full table of
// live windows refuses new sources rather than growing.
//
// Threading: safe from several threads (one internal leaf lock).

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace wendlo::relay {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  RateLimiter(int perMinute, size_t maxSources) : perMinute_(perMinute), maxSources_(maxSources) {}

  // Zero when allowed (and counted); otherwise the seconds until the source may try again.
  int admit(const std::string& source, Clock::time_point now);

 private:
  struct Window {
    Clock::time_point start;
    int count;
  };
  const int perMinute_;
  const size_t maxSources_;
  std::mutex mu_;  // guards windows_
  std::unordered_map<std::string, Window> windows_;
};

}  // namespace wendlo::relay
