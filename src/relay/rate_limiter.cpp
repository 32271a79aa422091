/*
 * Counts upgrades per source in one-minute windows. Each source's window starts at its first
 * request after the previous window ended.
 */
#include "relay/rate_limiter.hpp"

namespace wendlo::relay {
namespace {
constexpr std::chrono::seconds kWindow{60};
}

int RateLimiter::admit(const std::string& source, Clock::time_point now) {
  if (perMinute_ <= 0) return 0;
  std::lock_guard lock(mu_);
  auto it = windows_.find(source);
  if (it == windows_.end()) {
    if (windows_.size() >= maxSources_) {
      std::erase_if(windows_, [&](const auto& entry) { return now - entry.second.start >= kWindow; });
      if (windows_.size() >= maxSources_) return static_cast<int>(kWindow.count());
    }
    it = windows_.emplace(source, Window{now, 0}).first;
  }
  Window& w = it->second;
  if (now - w.start >= kWindow) w = Window{now, 0};
  if (w.count >= perMinute_) {
    // With perMinute 10 and a window started at 0, an eleventh request at 42.3 s gets ceil(17.7) =
    // 18.
    auto left = std::chrono::ceil<std::chrono::seconds>(w.start + kWindow - now).count();
    return static_cast<int>(left < 1 ? 1 : left);
  }
  ++w.count;
  return 0;
}

}  // namespace wendlo::relay
