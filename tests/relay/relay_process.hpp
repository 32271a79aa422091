#pragma once
// The real wendlo-relay and the outside test peer (relay_peer.py), started as child
// processes on loopback and ended by PID.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.hpp"

namespace wendlo::relay::testing {

class RelayProcess {
 public:
  // Listens on a free loopback port; fails the test when it does not come up.
  static std::unique_ptr<RelayProcess> start(std::vector<std::string> args);

  int port() const { return port_; }
  std::string url(const std::string& scheme = "ws") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/relay";
  }
  wendlo::testing::ChildProcess& process() { return *child_; }
  // Whether a log line holding the text shows up within a few seconds.
  bool logged(const std::string& text) {
    return child_
        ->waitForLine([&](const std::string& line) { return line.find(text) != std::string::npos; }, 0,
                      std::chrono::seconds(5))
        .has_value();
  }
  // The exit code after SIGTERM.
  int stop() { return child_->terminate(std::chrono::seconds(10)); }

 private:
  std::unique_ptr<wendlo::testing::ChildProcess> child_;
  int port_ = 0;
};

struct PeerRun {
  int exitCode = -1;
  std::string output;
};

// Runs relay_peer.py with the arguments and environment until it ends.
PeerRun runPeer(const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& environment = {},
                std::chrono::seconds timeout = std::chrono::seconds(60));

std::unique_ptr<wendlo::testing::ChildProcess> startPeer(
    const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& environment = {});

// A free TCP port on 127.0.0.1 (bound once, then released).
int freePort();

}  // namespace wendlo::relay::testing
