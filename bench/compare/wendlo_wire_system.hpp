#pragma once
// Wendlo under test for the host-driven scenes: `wendlo-cli host` on the scene's display
// (optionally in the slow link's host namespace) and a WireController, which decodes
// nothing while it receives. It sends no input.

#include <memory>
#include <string>
#include <vector>

#include "compare/system.hpp"
#include "compare/wire_controller.hpp"
#include "core/result.hpp"
#include "support/child_process.hpp"
#include "support/temp_folder.hpp"

namespace wendlo::bench {

class WendloWireSystem final : public SystemUnderTest {
 public:
  static Result<std::unique_ptr<WendloWireSystem>> start(const std::string& display,
                                                         const std::vector<std::string>& hostPrefix,
                                                         const std::string& hostAddress);
  ~WendloWireSystem() override;

  Error key(const KeyStroke&, bool) override { return Error("this controller sends no input"); }
  Error pointer(int, int, bool) override { return Error("this controller sends no input"); }
  void expectChange(const Area&) override {}
  LatencyRecorder& latency() override { return unused_; }
  // The first payload after the cause after which the composed picture shows the change in
  // the cause's area carries it; the picture is composed afterwards, so no decoding delays
  // the arrival times.
  Result<LatencySummary> causedLatency(const std::vector<Cause>& causes) const override;
  Received received() const override { return controller_->received(); }
  Clock::time_point lastArrival() const override { return controller_->lastArrival(); }
  pid_t hostPid() const override { return host_->pid(); }
  int hostPort() const override { return port_; }
  Error failure() const override;
  std::optional<double> pictureQuality(const uint32_t* screen, int width, int height) const override;

 private:
  WendloWireSystem() = default;

  testing::TempFolder root_;
  std::unique_ptr<testing::ChildProcess> host_;
  int port_ = 0;
  std::unique_ptr<WireController> controller_;
  LatencyRecorder unused_;
};

}  // namespace wendlo::bench
