#pragma once
// Input-to-picture latency samples. The driver opens a probe just before it sends an input
// that will change a known screen area; the system's receive task closes it when that area
// has arrived. Several probes may be open at once (keys every 50 ms on a slow link).
//
// Threading: any thread; one mutex guards the open probes and the samples.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace wendlo::bench {

using Clock = std::chrono::steady_clock;

// A rectangle in screen pixels.
struct Area {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;

  bool intersects(const Area& o) const { return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h; }
  // The area shrunk by d on every side (never below empty).
  Area inset(int d) const;
};

struct LatencyProbe {
  int64_t id = 0;
  Area area;
  Clock::time_point sent;
  // What the client showed in the area when the probe opened, for systems that compare
  // pixels: 0xRRGGBB samples in screen coordinates, row by row.
  std::vector<uint32_t> baseline{};
};

struct LatencySummary {
  size_t samples = 0;
  int missed = 0;  // probes still open at the end
  double medianMs = 0;
  double p99Ms = 0;
  std::vector<double> millis;  // every sample, ascending
};

// The summary of these samples (in any order) with `missed` probes that never closed.
LatencySummary summarizeLatency(std::vector<double> millis, int missed);

// A change the scene player caused on the host: the moment it sent the X event that makes
// the change, and where the change shows.
struct Cause {
  Clock::time_point at;
  Area area;
};

class LatencyRecorder {
 public:
  using ProbePtr = std::shared_ptr<const LatencyProbe>;

  // Opens a probe sent now; the id is filled in.
  void open(LatencyProbe probe);
  // The probes still open, oldest first.
  std::vector<ProbePtr> openProbes() const;
  bool anyOpen() const;
  // Closes a probe whose change arrived at `at`; an already closed one is ignored.
  void arrived(int64_t id, Clock::time_point at);
  // Samples so far; probes still open count as missed.
  LatencySummary summary() const;

 private:
  mutable std::mutex mu_;  // guards nextId_, open_ and millis_
  int64_t nextId_ = 1;
  std::vector<ProbePtr> open_;
  std::vector<double> millis_;
};

}  // namespace wendlo::bench
