#pragma once
// One measured run: a fresh Xvfb with the scene player, a fresh host of one system, its
// client, a warm-up, the measured scene, and the figures.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "compare/client_thread.hpp"
#include "compare/rfb_client.hpp"
#include "compare/run_result.hpp"
#include "compare/scenes.hpp"

namespace wendlo::bench {

// Where the host and the client of a run live.
struct LinkSetup {
  std::string name;                       // "fast" or "slow"
  std::vector<std::string> hostPrefix{};  // runs a command on the host's side
  std::string hostAddress;                // the host as the client reaches it
  ClientThread* client = nullptr;         // creates the clients, on the client's side
  // This process's threads that are not the client's (the slow link's forwarder).
  std::vector<pid_t> notClient{};
  // Packets the link has dropped so far; null on loopback.
  std::function<int64_t()> drops{};
  std::chrono::milliseconds warmUp{2000};
  std::chrono::milliseconds settleLimit{5000};
};

// system: "wendlo" or "peer". Never throws; a failure comes back in RunResult::error.
RunResult runScene(const SceneScript& scene, const std::string& system, int seconds, const LinkSetup& link,
                   const RfbOptions& peer);

}  // namespace wendlo::bench
