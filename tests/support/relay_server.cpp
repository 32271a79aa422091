#include "support/relay_server.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "net/tcp.hpp"
#include "support/engine_harness.hpp"
#include "support/hosted_session.hpp"

namespace wendlo::testing {

std::string relayPathBesideSelf() {
  const std::string cli = cliPathBesideSelf();
  return cli.substr(0, cli.rfind('/') + 1) + "wendlo-relay";
}

Result<std::unique_ptr<RelayServer>> RelayServer::start(const RelayServerOptions& options) {
  auto port = freePort();
  if (!port) return port.error();
  std::unique_ptr<RelayServer> relay(new RelayServer());
  relay->port_ = *port;
  const std::string address = "127.0.0.1:" + std::to_string(*port);
  std::vector<std::string> args = {relayPathBesideSelf(), "--listen", address};
  if (!options.tlsCert.empty()) args.insert(args.end(), {"--tls-cert", options.tlsCert, "--tls-key", options.tlsKey});
  args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
  auto started = ChildProcess::start(args);
  if (!started) return Error("wendlo-relay: " + started.error().message());
  relay->process_ = std::move(*started);
  relay->url_ = (options.tlsCert.empty() ? "ws://" : "wss://") + address + "/relay";

  const auto deadline = std::chrono::steady_clock::now() + kEventWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto probe = net::dialTcp(address, net::Clock::now() + std::chrono::seconds(1))) return relay;
    if (relay->process_->waitExit(std::chrono::milliseconds(20))) break;
  }
  return Error("wendlo-relay did not start: " + relay->process_->readToEnd(std::chrono::seconds(1)));
}

RelayServer::~RelayServer() {
  if (process_) process_->terminate(std::chrono::seconds(10));
}

}  // namespace wendlo::testing
