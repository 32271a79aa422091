#pragma once
// Counters for /metrics in the Prometheus text format. Updated from every worker
// thread with atomics; the refusal table has its own leaf lock.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace wendlo::relay {

class Metrics {
 public:
  std::atomic<int64_t> connections{0};
  std::atomic<int64_t> registrations{0};
  std::atomic<int64_t> tunnels{0};
  std::atomic<uint64_t> bytesRelayed{0};
  std::atomic<uint64_t> upgradesAccepted{0};
  std::atomic<uint64_t> tunnelsJoined{0};

  void refused(const std::string& reason);
  // From the complete request to the sent 101 response.
  void upgradeLatency(std::chrono::steady_clock::duration d);

  std::string render() const;

 private:
  static constexpr std::array<double, 9> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.1, 0.5, 2.5};
  std::array<std::atomic<uint64_t>, kBuckets.size() + 1> latencyCounts_{};
  std::atomic<uint64_t> latencyMicros_{0};
  mutable std::mutex refusalsMu_;  // guards refusals_
  std::map<std::string, uint64_t> refusals_;
};

}  // namespace wendlo::relay
