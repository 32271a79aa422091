// The slow link's check: the policy's cases, then what a plain TCP flow sees across the
// link, measured in this process with one socket in each namespace.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "compare/link_queue.hpp"
#include "compare/slow_link.hpp"
#include "net/tcp.hpp"

namespace wendlo::bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kTransfer{5};
constexpr seconds kWarmUp{1};  // slow start: left out of the goodput
constexpr int kIdleRounds = 50;
constexpr milliseconds kLoadedPingEvery{100};
constexpr size_t kMessage = 64;
constexpr size_t kChunk = 64 * 1024;
constexpr seconds kSafety{30};  // no socket operation of the check waits longer

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct RoundTrips {
  std::vector<double> ms;

  double percentile(double p) const {
    if (ms.empty()) return 0;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    const auto index = static_cast<size_t>(std::lround(p * static_cast<double>(sorted.size() - 1)));
    return sorted[index];
  }
  double deviation() const {
    if (ms.size() < 2) return 0;
    const double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
    double sum = 0;
    for (double v : ms) sum += (v - mean) * (v - mean);
    return std::sqrt(sum / static_cast<double>(ms.size() - 1));
  }
  void print(const char* label) const {
    std::printf("  round trip %-10s median %.2f ms, p99 %.2f ms, min %.2f ms, max %.2f ms, std dev %.3f ms (%zu)\n",
                label, percentile(0.5), percentile(0.99), percentile(0), percentile(1), deviation(), ms.size());
  }
};

// One small message there and back.
Result<double> roundTrip(net::TcpConn& conn) {
  std::array<uint8_t, kMessage> out{};
  std::array<uint8_t, kMessage> in{};
  const auto start = Clock::now();
  if (Error e = conn.write(out)) return e;
  if (Error e = net::readFull(conn, in)) return e;
  return millis(Clock::now() - start);
}

Result<std::unique_ptr<net::TcpListener>> listenIn(SlowLink& link) {
  std::unique_ptr<net::TcpListener> listener;
  if (Error e = inNamespace(link.hostNamespace(), [&] {
        auto l = net::listenTcp(link.hostAddress(), 0);
        if (!l) return l.error();
        listener = std::move(*l);
        return Error();
      })) {
    return e;
  }
  return listener;
}

Result<std::unique_ptr<net::TcpConn>> dialFrom(SlowLink& link, uint16_t port) {
  std::unique_ptr<net::TcpConn> conn;
  if (Error e = inNamespace(link.clientNamespace(), [&] {
        auto c = net::dialTcp(link.hostAddress() + ":" + std::to_string(port), Clock::now() + seconds(5));
        if (!c) return c.error();
        conn = std::move(*c);
        return Error();
      })) {
    return e;
  }
  conn->setDeadline(Clock::now() + kSafety);
  if (Error e = conn->setNoDelay(true)) return e;
  return conn;
}

// Accepts one connection and serves it on a thread: echoes it back, or sends without end.
class Server {
 public:
  Server(std::unique_ptr<net::TcpListener> listener, bool echo) : listener_(std::move(listener)) {
    worker_ = std::thread([this, echo] { serve(echo); });
  }
  ~Server() {
    (void)listener_->close();
    worker_.join();
  }
  uint16_t port() const { return listener_->port(); }

 private:
  void serve(bool echo) {
    auto accepted = listener_->accept();
    if (!accepted) return;
    net::TcpConn& conn = **accepted;
    conn.setDeadline(Clock::now() + kSafety);
    (void)conn.setNoDelay(true);
    std::vector<uint8_t> buffer(kChunk, 0x5a);
    for (;;) {
      if (echo) {
        auto n = conn.read(buffer);
        if (!n || conn.write(std::span(buffer).first(*n))) return;
      } else if (conn.write(buffer)) {
        return;  // the client hung up: the transfer is over
      }
    }
  }

  std::unique_ptr<net::TcpListener> listener_;
  std::thread worker_;
};

}  // namespace

Error checkSlowLink(SlowLink& link) {
  if (Error e = checkLinkQueue()) return e;
  const LinkShape& shape = link.shape();
  std::printf("slow link %s <-> %s: %.1f Mbit/s, %.1f ms each way, queue %lld bytes per direction\n",
              link.hostAddress().c_str(), link.clientAddress().c_str(), static_cast<double>(shape.bitsPerSecond) / 1e6,
              static_cast<double>(shape.delay.count()) / 1e3, static_cast<long long>(shape.queueBytes));
  std::printf("  link queue policy: cases hold; forwarder at %s priority\n", link.realtime() ? "real-time" : "normal");

  auto echoListener = listenIn(link);
  if (!echoListener) return Error::wrap("slow link check: ", echoListener.error());
  auto bulkListener = listenIn(link);
  if (!bulkListener) return Error::wrap("slow link check: ", bulkListener.error());
  Server echoServer(std::move(*echoListener), true);
  Server bulkServer(std::move(*bulkListener), false);

  auto echo = dialFrom(link, echoServer.port());
  if (!echo) return Error::wrap("slow link check: echo connection: ", echo.error());
  RoundTrips idle;
  for (int i = 0; i < kIdleRounds; ++i) {
    auto rtt = roundTrip(**echo);
    if (!rtt) return Error::wrap("slow link check: round trip: ", rtt.error());
    idle.ms.push_back(*rtt);
  }

  auto bulk = dialFrom(link, bulkServer.port());
  if (!bulk) return Error::wrap("slow link check: transfer connection: ", bulk.error());
  const LinkCounters downBefore = link.downstream();
  const LinkCounters upBefore = link.upstream();

  // Round trips while the transfer fills the downstream queue.
  RoundTrips loaded;
  Error loadedError;
  std::atomic<bool> transferring{true};
  std::thread pinger([&] {
    std::this_thread::sleep_for(kWarmUp);
    while (transferring.load()) {
      auto rtt = roundTrip(**echo);
      if (!rtt) {
        loadedError = rtt.error();
        return;
      }
      loaded.ms.push_back(*rtt);
      std::this_thread::sleep_for(kLoadedPingEvery);
    }
  });

  std::vector<uint8_t> buffer(kChunk);
  const auto start = Clock::now();
  int64_t total = 0;
  int64_t atWarmUp = -1;
  Clock::time_point warm;
  Error transferError;
  while (Clock::now() - start < kTransfer) {
    auto n = (*bulk)->read(buffer);
    if (!n) {
      transferError = n.error();
      break;
    }
    total += static_cast<int64_t>(*n);
    if (atWarmUp < 0 && Clock::now() - start >= kWarmUp) {
      atWarmUp = total;
      warm = Clock::now();
    }
  }
  const auto end = Clock::now();
  transferring.store(false);
  pinger.join();
  (void)(*bulk)->close();
  (void)(*echo)->close();
  if (transferError) return Error::wrap("slow link check: transfer: ", transferError);
  if (loadedError) return Error::wrap("slow link check: round trip under load: ", loadedError);

  const double whole = static_cast<double>(total) * 8 / std::chrono::duration<double>(end - start).count() / 1e6;
  const double steady = atWarmUp < 0 ? 0
                                     : static_cast<double>(total - atWarmUp) * 8 /
                                           std::chrono::duration<double>(end - warm).count() / 1e6;
  std::printf(
      "  TCP goodput host->client: %.2f Mbit/s after the first %llds, %.2f Mbit/s over all %.1f s (%lld bytes)\n",
      steady, static_cast<long long>(kWarmUp.count()), whole, std::chrono::duration<double>(end - start).count(),
      static_cast<long long>(total));
  idle.print("idle:");
  loaded.print("loaded:");
  for (auto [label, before, after] :
       {std::tuple{"down", downBefore, link.downstream()}, std::tuple{"up", upBefore, link.upstream()}}) {
    const int64_t packets = after.packets - before.packets;
    std::printf(
        "  forwarder %-4s %lld packets, %lld dropped; late against due time: mean %.1f us, max %lld us, "
        "over 1 ms %lld (since start)\n",
        label, static_cast<long long>(packets), static_cast<long long>(after.dropped - before.dropped),
        after.packets > 0 ? static_cast<double>(after.lateTotalMicros) / static_cast<double>(after.packets) : 0.0,
        static_cast<long long>(after.lateMaxMicros), static_cast<long long>(after.lateOver1ms));
  }
  std::fflush(stdout);

  // Far off the shape means the link is not what the figures claim.
  const double rate = static_cast<double>(shape.bitsPerSecond) / 1e6;
  if (steady < 0.85 * rate || steady > rate) {
    return Error("slow link check: goodput " + std::to_string(steady) + " Mbit/s is far from the link's rate");
  }
  const double base = 2 * static_cast<double>(shape.delay.count()) / 1e3;
  if (idle.percentile(0.5) < base || idle.percentile(0.5) > base + 5) {
    return Error("slow link check: idle round trip " + std::to_string(idle.percentile(0.5)) +
                 " ms is far from twice the delay");
  }
  return {};
}

}  // namespace wendlo::bench
