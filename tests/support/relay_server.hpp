#pragma once
// wendlo-relay from the build folder on a free loopback port, for tests and benchmarks
// that need the real relay. Started and stopped by PID (SIGTERM, then SIGKILL).
//
// Threading: one object belongs to one thread.

#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "support/child_process.hpp"

namespace wendlo::testing {

struct RelayServerOptions {
  std::string tlsCert{};  // with tlsKey: "wss"
  std::string tlsKey{};
  std::vector<std::string> extraArgs{};
};

class RelayServer {
 public:
  // Returns once the relay accepts connections.
  static Result<std::unique_ptr<RelayServer>> start(const RelayServerOptions& options = {});
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // "ws://127.0.0.1:PORT/relay", or "wss://…" with TLS.
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  ChildProcess& process() { return *process_; }

 private:
  RelayServer() = default;

  std::unique_ptr<ChildProcess> process_;
  std::string url_;
  int port_ = 0;
};

// wendlo-relay beside the running test or benchmark in the build folder.
std::string relayPathBesideSelf();

}  // namespace wendlo::testing
