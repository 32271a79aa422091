#include "compare/latency.hpp"

#include <algorithm>
#include <utility>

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
  std::lock_guard lock(mu_);
  return summarizeLatency(millis_, static_cast<int>(open_.size()));
}

LatencySummary summarizeLatency(std::vector<double> millis, int missed) {
  LatencySummary s;
  s.missed = missed;
  s.samples = millis.size();
  std::sort(millis.begin(), millis.end());
  if (!millis.empty()) {
    s.medianMs = millis[millis.size() / 2];
    s.p99Ms = millis[std::min(millis.size() - 1, millis.size() * 99 / 100)];
  }
  s.millis = std::move(millis);
  return s;
}

}  // namespace wendlo::bench
