#pragma once
// The peer under test: TigerVNC's scraping server on the scene's display (optionally in the
// slow link's host namespace) and our counting RFB client in this process.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compare/rfb_client.hpp"
#include "compare/system.hpp"
#include "core/result.hpp"
#include "support/child_process.hpp"

namespace wendlo::bench {

class PeerSystem final : public SystemUnderTest {
 public:
  // The server listens on hostAddress (behind hostPrefix); the client connects to it from
  // the calling thread's network namespace.
  static Result<std::unique_ptr<PeerSystem>> start(const std::string& display,
                                                   const std::vector<std::string>& hostPrefix,
                                                   const std::string& hostAddress, const RfbOptions& options);
  ~PeerSystem() override;

  Error key(const KeyStroke& key, bool down) override;
  Error pointer(int x, int y, bool buttonDown) override;
  void expectChange(const Area& area) override;
  LatencyRecorder& latency() override { return latency_; }
  // The first update after the cause with a rectangle over its area carries it.
  Result<LatencySummary> causedLatency(const std::vector<Cause>& causes) const override;
  Received received() const override;
  Clock::time_point lastArrival() const override;
  pid_t hostPid() const override { return server_->pid(); }
  int hostPort() const override { return port_; }
  Error failure() const override;
  // The client decodes no pixels.
  std::optional<double> pictureQuality(const uint32_t*, int, int) const override { return std::nullopt; }

 private:
  PeerSystem() = default;
  void onUpdate(const RfbUpdate& update);

  int port_ = 0;
  std::unique_ptr<testing::ChildProcess> server_;
  std::unique_ptr<RfbClient> client_;
  LatencyRecorder latency_;

  mutable std::mutex mu_;  // guards the counters and the arrivals below
  int64_t updates_ = 0;
  double screens_ = 0;
  Clock::time_point lastArrival_{};
  std::vector<RfbUpdate> arrivals_;  // every update, for host-driven causes
};

}  // namespace wendlo::bench
