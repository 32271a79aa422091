#include "compare/link_queue.hpp"

#include <string>
#include <vector>

namespace wendlo::bench {

LinkQueue::LinkQueue(int64_t bitsPerSecond, std::chrono::nanoseconds delay, int64_t capacityBytes)
    : bitsPerSecond_(bitsPerSecond), delay_(delay), capacityBytes_(capacityBytes) {}

void LinkQueue::drain(Clock::time_point now) {
  while (!queued_.empty() && queued_.front().serialised <= now) {
    queuedBytes_ -= queued_.front().bytes;
    queued_.pop_front();
  }
}

int64_t LinkQueue::backlog(Clock::time_point now) {
  drain(now);
  return queuedBytes_;
}

std::optional<LinkQueue::Clock::time_point> LinkQueue::admit(Clock::time_point now, int64_t bytes) {
  drain(now);
  if (queuedBytes_ + bytes > capacityBytes_) return std::nullopt;
  const auto start = std::max(now, lineFree_);
  // Whole nanoseconds: at link rates the rounding stays far below a microsecond per second.
  const std::chrono::nanoseconds onLine{bytes * 8 * 1'000'000'000 / bitsPerSecond_};
  lineFree_ = start + onLine;
  queued_.push_back({lineFree_, bytes});
  queuedBytes_ += bytes;
  return lineFree_ + delay_;
}

namespace {

struct Arrival {
  int64_t atMicros;
  int64_t bytes;
  int64_t dueMicros;  // -1: dropped
};

struct LinkCase {
  const char* name;
  int64_t bitsPerSecond;
  int64_t delayMicros;
  int64_t capacityBytes;
  std::vector<Arrival> arrivals;
};

}  // namespace

Error checkLinkQueue() {
  // 1250 bytes take exactly 1 ms at 10 Mbit/s.
  const std::vector<LinkCase> cases = {
      {"idle line", 10'000'000, 20'000, 125'000, {{0, 1250, 21'000}}},
      {"back to back", 10'000'000, 20'000, 125'000, {{0, 1250, 21'000}, {0, 1250, 22'000}, {0, 625, 22'500}}},
      {"arrives while the line is busy", 10'000'000, 20'000, 125'000, {{0, 1250, 21'000}, {500, 1250, 22'000}}},
      {"line idle again", 10'000'000, 20'000, 125'000, {{0, 1250, 21'000}, {5'000, 1250, 26'000}}},
      {"drop-tail, then room again",
       10'000'000,
       20'000,
       3'000,
       {{0, 1250, 21'000}, {0, 1250, 22'000}, {0, 1250, -1}, {999, 1250, -1}, {1'000, 1250, 23'000}}},
      {"a small packet still fits",
       10'000'000,
       20'000,
       3'000,
       {{0, 1250, 21'000}, {0, 1250, 22'000}, {0, 500, 22'400}}},
      {"packet larger than the queue", 10'000'000, 20'000, 1'000, {{0, 1250, -1}, {0, 1000, 20'800}}},
      {"no delay, other rate", 1'000'000, 0, 100'000, {{0, 125, 1'000}, {100, 125, 2'000}, {3'000, 125, 4'000}}},
  };
  const auto origin = LinkQueue::Clock::time_point{} + std::chrono::hours(1);
  for (const auto& c : cases) {
    LinkQueue queue(c.bitsPerSecond, std::chrono::microseconds(c.delayMicros), c.capacityBytes);
    for (size_t i = 0; i < c.arrivals.size(); ++i) {
      const auto& a = c.arrivals[i];
      const auto due = queue.admit(origin + std::chrono::microseconds(a.atMicros), a.bytes);
      const int64_t got =
          due ? std::chrono::duration_cast<std::chrono::microseconds>(*due - origin).count() : int64_t{-1};
      if (got != a.dueMicros) {
        return Error("link queue case \"" + std::string(c.name) + "\", packet " + std::to_string(i) + ": due " +
                     std::to_string(got) + " us, want " + std::to_string(a.dueMicros) + " us");
      }
    }
  }
  return {};
}

}  // namespace wendlo::bench
