#pragma once
// The figures of one scene run by one system over one link.

#include <optional>
#include <string>

#include "compare/latency.hpp"

namespace wendlo::bench {

struct RunResult {
  std::string link;    // "fast" or "slow"
  std::string scene;   // SceneScript::name
  std::string system;  // "Wendlo" or "peer"
  std::string error;   // why nothing was measured; empty when it was
  double seconds = 0;  // measured scene time
  double updatesPerSecond = 0;
  double screensPerSecond = 0;  // screens' worth of pixels per second: frames of a full-screen change
  double bytesPerSecond = 0;    // TCP payload the host's socket sent
  double hostCpu = 0;           // CPU seconds per scene second
  double clientCpu = 0;
  std::optional<LatencySummary> latency;
  std::optional<double> psnr;
  int64_t linkDrops = 0;  // packets the slow link's queues dropped during the scene
};

}  // namespace wendlo::bench
