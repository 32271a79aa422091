#pragma once
// Wendlo under test: `wendlo-cli host` on the scene's display (a child process, optionally in
// the slow link's host namespace) and a paired controller engine in this process.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compare/system.hpp"
#include "core/result.hpp"
#include "support/hosted_session.hpp"

namespace wendlo::bench {

class WendloSystem final : public SystemUnderTest {
 public:
  // hostPrefix goes in front of the wendlo-cli command; the controller connects to
  // hostAddress from the calling thread's network namespace.
  static Result<std::unique_ptr<WendloSystem>> start(const std::string& display,
                                                     const std::vector<std::string>& hostPrefix,
                                                     const std::string& hostAddress);
  ~WendloSystem() override;

  Error key(const KeyStroke& key, bool down) override;
  Error pointer(int x, int y, bool buttonDown) override;
  void expectChange(const Area& area) override;
  LatencyRecorder& latency() override { return latency_; }
  // Host-driven scenes are measured with WendloWireSystem, whose controller decodes nothing.
  Result<LatencySummary> causedLatency(const std::vector<Cause>&) const override {
    return Error("the decoding controller times input-driven scenes only");
  }
  Received received() const override;
  Clock::time_point lastArrival() const override;
  pid_t hostPid() const override;
  int hostPort() const override;
  Error failure() const override;
  std::optional<double> pictureQuality(const uint32_t* screen, int width, int height) const override;

 private:
  WendloSystem() = default;
  void onFrame(const engine::RemoteFrame& frame);

  std::unique_ptr<testing::HostedSession> session_;
  LatencyRecorder latency_;
  bool buttonDown_ = false;  // the driver's thread only

  mutable std::mutex mu_;  // guards the counters below
  int64_t updates_ = 0;
  double screens_ = 0;
  int64_t fullFramesSeen_ = 0;
  int64_t tileAreaSeen_ = 0;
  Clock::time_point lastArrival_{};
};

}  // namespace wendlo::bench
