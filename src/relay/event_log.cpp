/*
 * Writes one line per call to standard output, prefixed with the UTC time to the millisecond. Each
 * line is built whole first, then written and flushed under a static mutex, so lines from
 * concurrent callers never interleave.
 */
#include "relay/event_log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace wendlo::relay {

void logEvent(std::string_view line) {
  static std::mutex mu;  // guards whole lines on stdout
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Only the sub-second part: 1234 ms past the epoch gives 234, printed as ".234".
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the corrections.
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
  std::string out = stamp;
  out.append(line);
  out.push_back('\n');
  std::lock_guard lock(mu);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace wendlo::relay
