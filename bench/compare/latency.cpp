#include "compare/latency.hpp"

#include <algorithm>

namespace wendlo::bench {

Area Area::inset(int d) const {
  Area a{x + d, y + d, w - 2 * d, h - 2 * d};
  if (a.w < 0) a.w = 0;
  if (a.h < 0) a.h = 0;
  return a;
}

void LatencyRecorder::open(LatencyProbe probe) {
  std::lock_guard lock(mu_);
  probe.id = nextId_++;
  open_.push_back(std::make_shared<const LatencyProbe>(std::move(probe)));
}

std::vector<LatencyRecorder::ProbePtr> LatencyRecorder::openProbes() const {
  std::lock_guard lock(mu_);
  return open_;
}

bool LatencyRecorder::anyOpen() const {
  std::lock_guard lock(mu_);
  return !open_.empty();
}

void LatencyRecorder::arrived(int64_t id, Clock::time_point at) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(open_.begin(), open_.end(), [id](const ProbePtr& p) { return p->id == id; });
  if (it == open_.end()) return;
  millis_.push_back(std::chrono::duration<double, std::milli>(at - (*it)->sent).count());
  open_.erase(it);
}

LatencySummary LatencyRecorder::summary() const {
  std::vector<double> sorted;
  LatencySummary s;
  {
    std::lock_guard lock(mu_);
    sorted = millis_;
    s.missed = static_cast<int>(open_.size());
  }
  s.samples = sorted.size();
  if (sorted.empty()) return s;
  std::sort(sorted.begin(), sorted.end());
  s.medianMs = sorted[sorted.size() / 2];
  s.p99Ms = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
  return s;
}

}  // namespace wendlo::bench
