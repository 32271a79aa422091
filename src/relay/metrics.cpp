/*
 * Records relay activity and renders it as Prometheus text. Gauges and counters are public atomics
 * that callers bump directly. Refusals are counted per reason in a map under refusalsMu_. Upgrade
 * latencies land in fixed buckets plus a running microsecond sum. render reads each value once
 * with no common lock, so one scrape may mix values taken at slightly different moments.
 */
#include "relay/metrics.hpp"

#include <cstdio>

namespace wendlo::relay {

// Each distinct reason gets its own map entry, and so its own label, at its first refusal.
void Metrics::refused(const std::string& reason) {
  std::lock_guard lock(refusalsMu_);
  ++refusals_[reason];
}

void Metrics::upgradeLatency(std::chrono::steady_clock::duration d) {
  const double seconds = std::chrono::duration<double>(d).count();
  // Finds the first bucket whose bound is not below the duration. For example, 0.003 s passes
  // 0.0005, 0.001 and 0.0025 and stops at 0.005, which is index 3. Anything over 2.5 s lands in
  // the extra slot at index 9.
  size_t i = 0;
  while (i < kBuckets.size() && seconds > kBuckets[i]) ++i;
  latencyCounts_[i].fetch_add(1, std::memory_order_relaxed);
  // The sum is kept in whole microseconds so that it can be an integer atomic; render divides it
  // by 1e6.
  latencyMicros_.fetch_add(std::chrono::duration_cast<std::chrono::microseconds>(d).count(), std::memory_order_relaxed);
}

std::string Metrics::render() const {
  std::string out;
  auto line = [&](const std::string& text) { out += text + "\n"; };
  auto metric = [&](const char* name, const char* type, const char* help, auto value) {
    line(std::string("# HELP ") + name + " " + help);
    line(std::string("# TYPE ") + name + " " + type);
    line(std::string(name) + " " + std::to_string(value));
  };
  metric("wendlo_relay_connections", "gauge", "Open client connections.", connections.load());
  metric("wendlo_relay_registrations", "gauge", "Hosts registered here and waiting for a controller.",
         registrations.load());
  metric("wendlo_relay_tunnels", "gauge", "Live tunnels.", tunnels.load());
  metric("wendlo_relay_tunnels_joined_total", "counter", "Tunnels joined since start.", tunnelsJoined.load());
  metric("wendlo_relay_bytes_relayed_total", "counter", "Tunnel bytes forwarded, both directions.",
         bytesRelayed.load());
  metric("wendlo_relay_upgrades_accepted_total", "counter", "WebSocket upgrades accepted.", upgradesAccepted.load());

  line("# HELP wendlo_relay_refusals_total Requests refused, by reason.");
  line("# TYPE wendlo_relay_refusals_total counter");
  {
    std::lock_guard lock(refusalsMu_);
    for (const auto& [reason, count] : refusals_) {
      line("wendlo_relay_refusals_total{reason=\"" + reason + "\"} " + std::to_string(count));
    }
  }

  line("# HELP wendlo_relay_upgrade_seconds Time from a complete upgrade request to the sent 101 response.");
  line("# TYPE wendlo_relay_upgrade_seconds histogram");
  // Slots are stored per interval but rendered cumulatively, as the histogram type expects, so the
  // +Inf line and the count both equal the total of all ten slots.
  uint64_t cumulative = 0;
  char le[32];
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    cumulative += latencyCounts_[i].load();
    std::snprintf(le, sizeof le, "%g", kBuckets[i]);
    line("wendlo_relay_upgrade_seconds_bucket{le=\"" + std::string(le) + "\"} " + std::to_string(cumulative));
  }
  cumulative += latencyCounts_[kBuckets.size()].load();
  line("wendlo_relay_upgrade_seconds_bucket{le=\"+Inf\"} " + std::to_string(cumulative));
  std::snprintf(le, sizeof le, "%.6f", static_cast<double>(latencyMicros_.load()) / 1e6);
  line("wendlo_relay_upgrade_seconds_sum " + std::string(le));
  line("wendlo_relay_upgrade_seconds_count " + std::to_string(cumulative));
  return out;
}

}  // namespace wendlo::relay
